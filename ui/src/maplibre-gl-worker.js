// Stand-in for the map library's worker script until the places map is built: it answers
// every message with nothing.
self.onmessage = () => {};
