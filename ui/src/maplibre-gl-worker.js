// The map library's worker, built as its own asset so that the content-security policy never
// needs blob: workers; the places map points the library at this script.
import "maplibre-gl/dist/maplibre-gl-csp-worker.js";
