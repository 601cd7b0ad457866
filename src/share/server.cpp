/*
 * Serves the sharing page, searches, thumbnails, media and clip downloads over HTTP. A bound
 * server accepts connections; each request is copied into a ShareRequest, routed by share_handle
 * and sent by write_answer, which opens the file an answer names. All connections of one start
 * share a ShareState, and its generation number tells whether it is still current. A search
 * records keys for the paths it found, and the file routes accept just such recorded keys, so a
 * search has to come first. Cut clips also pass a per-guest count, a queue and a disk budget, and
 * their place is held until the answer is gone.
 */
#include "share/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>  // before asio

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "api/body.hpp"
#include "api/connection.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "index/text.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"
#include "settings/session.hpp"
#include "share/http_readers.hpp"
#include "share/page_assets.hpp"
#include "share/send_file.hpp"
#include "util/url.hpp"

namespace tolvane::share {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::json;

namespace {

constexpr std::size_t kLingerBytes = 1u << 20;
using api::connection::kWriteTimeout;

const api::RecordSpec kLoginBody{"LoginBody", {{"code", api::FieldSpec::Text}}};

ShareResponse json_answer(unsigned status, const json& value) {
  ShareResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = util::dump_compact(value);
  return r;
}

// The local API keeps the content type in a field of its own, while a ShareResponse has it among
// the headers, so it is moved there unless empty.
ShareResponse from_api(const api::Response& a) {
  ShareResponse r;
  r.status = a.status;
  if (!a.content_type.empty()) r.headers.emplace_back("Content-Type", a.content_type);
  for (const auto& h : a.headers) r.headers.push_back(h);
  r.body = a.body;
  return r;
}

ShareResponse empty(unsigned status) {
  ShareResponse r;
  r.status = status;
  return r;
}

ShareResponse plain(unsigned status, std::string body) {
  ShareResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// Sizes are compared first, because std::equal with three iterators would read past the end of a
// shorter `b`.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Replaces the first header of that name in any letter case, or adds one. The stream_file answers
// rely on this to end up with one Cache-Control whatever was set before.
void set_header(ShareResponse& r, const std::string& name, std::string value) {
  for (auto& [k, v] : r.headers) {
    if (iequal(k, name)) {
      v = std::move(value);
      return;
    }
  }
  r.headers.emplace_back(name, std::move(value));
}

// --- Routes --------------------------------------------------------------------------------------

enum class RouteId { Search, Thumb, Media, Download, Page, Me, Login, Logout };
// One row per path and method. `protect` asks for a signed-in guest, which share_handle checks
// before it looks at the method.
struct RouteDef {
  const char* method;
  const char* pattern;  // "/t/{key}"
  bool protect;
  RouteId id;
};
// HEAD is not listed: share_handle lets it use a GET row. Each path has a single row here; with a
// second one, the `Allow` text and `protect` of the later row would overwrite those of the
// earlier.
constexpr RouteDef kRoutes[] = {
    {"POST", "/api/search", true, RouteId::Search}, {"GET", "/t/{key}", true, RouteId::Thumb},
    {"GET", "/m/{key}", true, RouteId::Media},      {"GET", "/d/{key}", true, RouteId::Download},
    {"GET", "/", false, RouteId::Page},             {"GET", "/api/me", false, RouteId::Me},
    {"POST", "/api/login", false, RouteId::Login},  {"POST", "/api/logout", false, RouteId::Logout},
};

// Loaded on the first call and kept for the life of the process. A missing asset gives an empty
// page, not an error.
const std::string& share_page() {
  static const std::string page = load_asset(page_assets(), "/index.html").value_or("");
  return page;
}

ShareResponse page_answer() {
  ShareResponse r;
  // The script-src and style-src entries replace default-src for their kind, so inline script and
  // style run while script and style files do not load, not even from this host.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Content-Security-Policy",
                "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; "
                "script-src 'unsafe-inline'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = share_page();
  return r;
}

// Lets login and search use the local API's JSON body reader. `read_body` still reads from the
// guest's connection, so the request must be alive while the body is awaited.
api::Request api_request(ShareRequest& req) {
  api::Request r;
  r.method = req.method;
  r.content_type = req.header("content-type");
  r.read_body = req.read_body;
  return r;
}

Task<ShareResponse> login(ShareState& st, ShareRequest& req) {
  api::Request r = api_request(req);
  auto body = co_await api::read_json_body(r, kLoginBody);
  if (auto* refused = std::get_if<api::Response>(&body)) co_return from_api(*refused);
  const auto& fields = std::get<json>(body);
  const std::string submitted = trim_unicode_space(fields["code"].get<std::string>());
  // One call both compares the code and keeps the count for this address, so there is no separate
  // step to forget. The three refusals return at once; only Accepted reaches the cookie below.
  switch (st.login_failures.attempt(req.peer, submitted, st.code)) {
    case LoginFailures::Outcome::Locked:
      co_return share_error_json(429, "too_many", "Too many wrong codes. Try again in 10 minutes.");
    case LoginFailures::Outcome::Busy:
      co_return share_error_json(429, "too_many", "Too many wrong codes. Try again in a minute.");
    case LoginFailures::Outcome::Wrong:
      co_return share_error_json(401, "wrong_code", "Wrong access code.");
    case LoginFailures::Outcome::Accepted: break;
  }
  ShareResponse ok = json_answer(200, json{{"ok", true}});
  // The token is made from the secret and the code together, and the connection checks cookies
  // against the same pair.
  ok.headers.emplace_back("Set-Cookie", login_cookie(session_token(st.secret, st.code, unix_seconds_now())));
  co_return ok;
}

ShareResponse me(const ShareState& st, const ShareRequest& req) {
  return json_answer(200, json{{"authed", req.signed_in}, {"version", st.app.version}});
}

ShareResponse logout() {
  ShareResponse ok = json_answer(200, json{{"ok", true}});
  ok.headers.emplace_back("Set-Cookie", logout_cookie());
  return ok;
}

// JSON has no NaN or infinity, so such a number goes out as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// A path component as text; broken UTF-8 becomes U+FFFD.
std::string display_text(const fs::path& p) {
  const std::string s = p.string();
  // The replace handler does the work here: the library's default one throws on broken UTF-8.
  // Parsing the dumped text takes the quotes and escapes off again.
  const std::string dumped = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(dumped).get<std::string>();
}

Task<ShareResponse> search(ShareState& st, ShareRequest& req) {
  api::Request r = api_request(req);
  auto body = co_await api::read_json_body(r, api::kSearchBody);
  if (auto* refused = std::get_if<api::Response>(&body)) co_return from_api(*refused);
  const auto& fields = std::get<json>(body);
  const std::string query = fields["query"].get<std::string>();
  // A limit that is absent or null means 40.
  const std::uint64_t limit =
      fields.contains("limit") && fields["limit"].is_number() ? fields["limit"].get<std::uint64_t>() : 40;
  const std::string key = SearchAnswers::key(query, limit);
  std::shared_ptr<const api::Shots> hits = st.answers.find(key, SearchAnswers::Clock::now());
  // Declared outside the block so that the permit lasts until the answer is built. A kept answer
  // takes none and does not wait.
  AsyncSemaphore::Permit permit;
  if (!hits) {
    permit = co_await st.search_permits.acquire();
    auto found = co_await api::hybrid_search(st.app, query, limit);
    if (auto* err = std::get_if<api::ApiError>(&found)) co_return from_api(api::api_error_json(*err));
    hits = std::make_shared<const api::Shots>(std::move(std::get<api::HybridResult>(found).hits));
    st.answers.put(key, hits, SearchAnswers::Clock::now());
  }
  // Keys are recorded for every answer, a kept one too: the table may have been emptied since.
  json results = json::array();
  for (const auto& shot : *hits) {
    const fs::path p(shot.path);
    json hit = json::object();
    hit["id"] = shot.id;
    hit["file"] = st.files.record(st.secret, shot.path);
    // The library file is recorded as the thumbnail's owner. The Thumb route looks for that owner,
    // so the key from `file`, recorded without one, is refused there.
    hit["thumb"] = st.files.record(st.secret, shot.thumb, shot.path);
    hit["name"] = display_text(p.filename());
    hit["folder"] = display_text(p.parent_path().filename());
    hit["image"] = shot.kind == "image";
    hit["start"] = finite_or_null(shot.start);
    hit["end"] = finite_or_null(shot.end);
    hit["score"] = finite_or_null(static_cast<double>(shot.score));
    hit["speech"] = text_or_null(shot.speech);
    hit["caption"] = text_or_null(shot.caption);
    results.push_back(std::move(hit));
  }
  co_return json_answer(200, json{{"results", std::move(results)}});
}

// The request supplies a key and never a path: what is not found in the table is treated like
// broken encoding, and both callers answer 404.
std::optional<fs::path> key_path(const ShareState& st, const std::string& raw_key) {
  auto key = util::percent_decode_bytes(raw_key);
  if (!key) return std::nullopt;
  auto path = st.files.lookup(*key);
  if (!path) return std::nullopt;
  // Library paths are texts: a name that is not UTF-8 is found again among its folder's entries.
  return media::real_path(*path);
}

ShareResponse unknown_file() { return share_error_json(404, "not_found", "Unknown file. Search again."); }
ShareResponse file_gone() { return share_error_json(404, "not_found", "The file is no longer on the host."); }

// The real path of a library file that may be served, or nothing.
std::optional<fs::path> servable(const ShareState& st, const fs::path& path) {
  // The roots are asked for on each request, so a folder taken out of the library stops being
  // served without a restart.
  const std::vector<fs::path> roots = st.roots ? st.roots() : std::vector<fs::path>{};
  if (!inside_roots(path, roots)) return std::nullopt;
  std::error_code ec;
  // Fails when the file no longer exists, which the callers turn into the "no longer on the host"
  // answer.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Checks in this order: may the file be served, does it exist, do the date conditions hold, which
// range is wanted. The answer only names the real path and the part to send; write_answer opens
// the file later and has to cope with it being gone by then.
ShareResponse stream_file(const ShareState& st, const ShareRequest& req, const fs::path& path, std::string caching,
                          const std::optional<std::string>& download_name) {
  auto real = servable(st, path);
  if (!real) return file_gone();
  ShareResponse r;
  // Run on every way out after the servable check, so the 304, 412 and 416 answers carry the
  // caching and download headers as well.
  auto finish = [&](ShareResponse& out) {
    if (download_name) set_header(out, "Content-Disposition", content_disposition(*download_name));
    set_header(out, "Cache-Control", caching);
    // A library file is whatever a guest's camera or download made it; the browser must not
    // guess a more active type (an HTML page, a script) from its bytes.
    set_header(out, "X-Content-Type-Options", "nosniff");
  };
  struct stat sb {};
  if (::stat(real->c_str(), &sb) != 0) {
    r = empty(errno == ENOENT ? 404 : 500);
    finish(r);
    return r;
  }
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  // HTTP dates have whole seconds, so the fraction is dropped. A file changed at 100.7 is
  // announced as 100, and a guest sending 100 back gets 304; comparing with 100.7 would send the
  // file again each time.
  const std::time_t mtime = sb.st_mtim.tv_sec;
  // If-Modified-Since is looked at only when this header is absent. A date that does not parse
  // counts as no condition, and the request goes on to the range.
  if (auto h = req.header("if-unmodified-since")) {
    if (auto t = parse_http_date(*h); t && mtime > *t) {
      r = empty(412);
      finish(r);
      return r;
    }
  } else if (auto h2 = req.header("if-modified-since")) {
    if (auto t = parse_http_date(*h2); t && mtime <= *t) {
      r = empty(304);
      finish(r);
      return r;
    }
  }
  // Taken from the path as asked for, not from the resolved one, so a link's own name decides the
  // type.
  const std::string type = content_type_for_name(path.filename().string());
  r.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Last-Modified", http_date(mtime)}};
  const RangeAnswer range = judge_range(req.header("range"), size);
  switch (range.kind) {
    case RangeAnswer::Whole:
      r.file = FilePart{*real, 0, size};
      break;
    case RangeAnswer::Partial:
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
      // `last` is the final byte itself, hence the + 1: "bytes 0-499" has a length of 500.
      r.file = FilePart{*real, range.first, range.last - range.first + 1};
      break;
    case RangeAnswer::Multiple:
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      r.body = "Cannot serve multipart range requests";
      break;
    case RangeAnswer::Unsatisfiable:
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      break;
  }
  finish(r);
  return r;
}

// Sends the whole file unless both `start` and `end` are given; otherwise it cuts a clip into
// share-tmp and sends that. The cheap refusals come first, then the guest's place, the queue and
// the disk budget, so a request that cannot succeed takes nothing from the others.
Task<ShareResponse> download(ShareState& st, ShareRequest& req, const std::string& raw_key, std::string_view query,
                             bool head) {
  auto stretch = read_stretch(query);
  if (auto* refused = std::get_if<std::string>(&stretch)) {
    co_return plain(400, "Failed to deserialize query string: " + *refused);
  }
  const Stretch s = std::get<Stretch>(stretch);
  auto source = key_path(st, raw_key);
  if (!source) co_return unknown_file();
  if (!s.start || !s.end) co_return stream_file(st, req, *source, "no-store", whole_download_name(*source));
  // The cut reads the source without passing through stream_file, so the check against the library
  // folders has to be made here.
  if (!servable(st, *source)) co_return file_gone();
  const double start = *s.start, end = *s.end;
  // read_stretch lets "inf" and "nan" through; they end here, before they reach the length test or
  // the cut.
  if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) {
    co_return share_error_json(400, "bad_request", "Invalid time range.");
  }
  // A negative start counts as the beginning of the file: -5 to 10 is ten seconds, not fifteen.
  if (end - std::max(start, 0.0) > kMaxCutSeconds) {
    co_return share_error_json(400, "bad_request", "The clip is too long. Download the whole file instead.");
  }
  const std::string name = clip_download_name(*source, start, end);
  if (head) {
    // The headers of the cut without running it.
    ShareResponse r;
    r.headers = {{"Content-Type", content_type_for_name(name)}, {"Accept-Ranges", "bytes"}};
    set_header(r, "Content-Disposition", content_disposition(name));
    set_header(r, "Cache-Control", "no-store");
    // The size is unknown until the clip is cut, so write_answer sends these headers without a
    // Content-Length.
    r.no_length = true;
    co_return r;
  }
  // Taken before the wait for a permit, so a guest's queued clips count against the guest's share
  // too. Every early return below drops `place` and with it the count.
  CutRoom::Hold place = st.cut_room.enter(req.peer);
  if (!place) {
    co_return share_error_json(429, "busy", "Your other clips are still being cut or sent. Try again when they are done.");
  }
  if (st.cut_permits.waiting() >= st.max_waiting_cuts) {
    co_return share_error_json(503, "busy", "Too many clips are being cut. Try again in a moment.");
  }
  // Held until this function returns, which covers the cut but not the sending: a slow client does
  // not keep others from cutting. `place`, in contrast, goes along with the answer.
  auto permit = co_await st.cut_permits.acquire();
  auto local = st.app.dirs.local_data();
  if (!local) co_return share_error_json(500, "internal", "No cache directory.");
  const fs::path folder = *local / "share-tmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  purge_share_tmp(folder);
  // The random name keeps two cuts of the same clip apart, so neither overwrites or removes the
  // other's file.
  const fs::path output = folder / (random_hex16() + "." + cut_extension(*source));
  // Asked for after the permit, so the budget reflects the disk as it is when the cut starts and
  // not when the guest joined the queue.
  const std::uint64_t budget = st.cut_room.reserve(place, folder, output);
  if (budget == 0) {
    co_return share_error_json(507, "no_space",
                               "There is not enough free space on the host to cut this clip. Download the whole file "
                               "instead.");
  }
  const fs::path src = *source;
  // A placeholder, replaced by the result of the work.
  Status cut = fail("");
  try {
    // Captures by reference are fine because this coroutine stays suspended, with its locals
    // alive, until the work has ended. The blocking pool keeps the cut off the threads that serve
    // the connections.
    auto work = [&] { return share_cut_clip(src, output, start, end, budget); };
    cut = co_await platform::runtime::blocking(work);
  } catch (...) {
    fs::remove(output, ec);
    co_return share_error_json(500, "internal", "Cut task failed.");
  }
  if (!cut) {
    fs::remove(output, ec);
    util::applog::logger(util::log_target::kShareServer)
        ->warn("share: segment cut failed for {}: {}", src.string(), cut.error());
    co_return share_error_json(500, "cut_failed", "Could not cut this clip. Download the whole file instead.");
  }
  const std::uint64_t size = fs::file_size(output, ec);
  if (ec || size >= budget) {
    // ffmpeg stopped at the budget: the clip would not have been whole.
    fs::remove(output, ec);
    co_return share_error_json(507, "too_large",
                               "This clip is too large to cut on the host. Download the whole file instead.");
  }
  // From here the place counts the real size: with a budget of 400 MB and a clip of 30 MB, the
  // next reserve finds 370 MB more under the limit.
  st.cut_room.settle(place, size);
  // Passes the servable check because share-tmp is among the library roots. The guest's Range and
  // date headers apply to the clip as they do to a library file.
  ShareResponse r = stream_file(st, req, output, "no-store", name);
  // With a file part, write_answer unlinks the clip once it has tried to open it, and `hold` keeps
  // the guest's place through the send. A 304, 412 or 416 opens nothing, so the clip is removed
  // here.
  if (r.file) {
    r.file->remove_when_open = true;
    r.file->hold = place;
  } else {
    fs::remove(output, ec);
  }
  co_return r;
}

}  // namespace

// Trimming and clamping let requests with the same result share an entry: " cat " with limit 0 is
// "cat" with limit 1. The NUL keeps the parts apart; without it "a1" with limit 2 and "a" with
// limit 12 would both be "a12".
std::string SearchAnswers::key(std::string_view query, std::uint64_t limit) {
  std::string k(index::trim_unicode_space(query));
  k.push_back('\0');
  k += std::to_string(std::clamp<std::uint64_t>(limit, 1, api::kHybridMaxLimit));
  return k;
}

void SearchAnswers::set_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard l(mu_);
  lifetime_ = lifetime;
  // Entries kept under the old lifetime are dropped rather than judged by the new one. A lifetime
  // of zero or less turns keeping off, since put then stores nothing.
  entries_.clear();
}

std::shared_ptr<const api::Shots> SearchAnswers::find(const std::string& key, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // The age runs from put, and a hit does not renew it. An entry exactly as old as the lifetime
  // has expired.
  if (now - it->second.first >= lifetime_) {
    entries_.erase(it);
    return nullptr;
  }
  // The caller gets a share of the list, so it can go on reading after the entry is erased or the
  // table cleared.
  return it->second.second;
}

void SearchAnswers::put(const std::string& key, std::shared_ptr<const api::Shots> hits, Clock::time_point now) {
  std::lock_guard l(mu_);
  if (lifetime_.count() <= 0) return;
  // Replacing a key does not grow the table, so just a new key makes room: first by dropping what
  // has expired, then, if that frees nothing, by clearing it all. The size thus stays within kMax.
  if (entries_.size() >= kMax && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.first >= lifetime_; });
    if (entries_.size() >= kMax) entries_.clear();
  }
  entries_[key] = {now, std::move(hits)};
}

// Shared between the room and its places, because a place travels with an answer and may outlive
// the room. `places` holds bare pointers, which stay valid since each place removes itself under
// `mu` before it goes.
struct CutRoom::Inner {
  std::mutex mu;
  Bounds bounds;
  std::map<std::string, std::size_t> per_guest;
  std::set<Place*> places;
};

// One clip of one guest, from entering until the last Hold is dropped. `file` is empty and `bytes`
// 0 until reserve sets them; `bytes` is then the budget, and after settle the real size.
struct CutRoom::Place {
  std::shared_ptr<Inner> inner;
  std::string guest;
  fs::path file;
  std::uint64_t bytes = 0;
  bool settled = false;  // cut: `bytes` is the file's size
  // Takes the room's mutex, so the last Hold must not be dropped by code that has it locked: that
  // would deadlock. The guard unlocks before the member `inner` is released, so the mutex is still
  // there.
  ~Place() {
    std::lock_guard l(inner->mu);
    inner->places.erase(this);
    if (auto it = inner->per_guest.find(guest); it != inner->per_guest.end() && --it->second == 0) {
      inner->per_guest.erase(it);
    }
  }
};

CutRoom::CutRoom() : inner_(std::make_shared<Inner>()) {}

void CutRoom::set_bounds(Bounds b) {
  std::lock_guard l(inner_->mu);
  inner_->bounds = b;
}

CutRoom::Bounds CutRoom::bounds() const {
  std::lock_guard l(inner_->mu);
  return inner_->bounds;
}

CutRoom::Hold CutRoom::enter(const std::string& guest) {
  std::lock_guard l(inner_->mu);
  std::size_t& n = inner_->per_guest[guest];
  if (n >= inner_->bounds.per_guest) {
    // The lookup above creates an entry for a new guest. With a bound of 0 it would be left behind
    // for each refused address, so it is taken out again.
    if (n == 0) inner_->per_guest.erase(guest);
    return nullptr;
  }
  ++n;
  auto place = std::make_shared<Place>();
  place->inner = inner_;
  place->guest = guest;
  inner_->places.insert(place.get());
  return place;
}

// Gives the cut the smallest of three amounts: half the limit, what the limit leaves beside the
// files and budgets of others, and the free space less the reserve and what running cuts may still
// write. With a limit of 1000, 700 held, 900 free, 500 to keep free and 200 pending, these are
// 500, 300 and 200, so the budget is 200. The answer is 0 when that is below kMinBudget or the
// disk cannot be asked.
std::uint64_t CutRoom::reserve(const Hold& hold, const fs::path& folder, const fs::path& file) {
  std::lock_guard l(inner_->mu);
  std::uint64_t held = 0;
  std::set<fs::path> own;
  for (const Place* p : inner_->places) {
    if (p == hold.get()) continue;
    held += p->bytes;
    if (!p->file.empty()) own.insert(p->file);
  }
  // Files of the folder that no place holds (left by an earlier run, say) count too.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Files of other places are already in `held` with their full budget; adding their present
    // size would count them twice.
    if (own.contains(it->path()) || !it->is_regular_file(e)) continue;
    const auto n = it->file_size(e);
    if (!e) held += n;
  }
  const Bounds& b = inner_->bounds;
  // Subtraction that stops at 0. These are unsigned numbers, and a plain difference below zero
  // would wrap to a huge budget.
  auto less = [](std::uint64_t a, std::uint64_t x) { return a > x ? a - x : 0; };
  std::uint64_t budget = std::min(b.limit / 2, less(b.limit, held));
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  const auto free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The free space already counts the files; only the budgets of running cuts are still to come.
  std::uint64_t pending = 0;
  for (const Place* p : inner_->places) {
    if (p == hold.get() || p->file.empty() || p->settled) continue;
    std::error_code e;
    const auto now = fs::file_size(p->file, e);
    // A budget of 300 with 120 written leaves 180 to come. Before the cut has created its file the
    // size cannot be read, and the whole budget is pending.
    pending += less(p->bytes, e ? 0 : now);
  }
  budget = std::min(budget, less(free_bytes, b.keep_free + pending));
  if (budget < kMinBudget) return 0;
  // Noted under the same lock as the sums above, so two cuts that reserve at the same moment
  // cannot both be given the same space.
  hold->file = file;
  hold->bytes = budget;
  return budget;
}

void CutRoom::settle(const Hold& hold, std::uint64_t size) {
  std::lock_guard l(inner_->mu);
  hold->bytes = size;
  hold->settled = true;
}

// Raised by share_router on a start and by share_stop_server on a stop. A ShareState whose number
// differs is out of date: its requests get 503 and its running downloads end.
std::atomic<std::uint64_t>& share_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  {
    std::lock_guard l(mu_);
    // A free permit is not taken past those already waiting, which keeps the order of arrival.
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return Permit(this);
    }
  }
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = net::get_associated_executor(handler);
        std::lock_guard l(mu_);
        // Looked at again under the lock, because a permit may have come back since the first
        // look. Without this the caller could queue up with nobody left to wake it.
        if (free_ > 0 && waiters_.empty()) {
          --free_;
          // Posted and not called: the mutex is held here, and an asynchronous operation must not
          // complete inside the call that starts it.
          net::post(ex, std::move(handler));
          return;
        }
        // std::function needs something it can copy, and the coroutine's handler can only be
        // moved, so it sits behind a shared pointer.
        waiters_.push_back([h = std::make_shared<decltype(handler)>(std::move(handler)), ex]() mutable {
          net::post(ex, std::move(*h));
        });
      },
      net::use_awaitable);
  co_return Permit(this);  // handed over by give_back()
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard l(mu_);
  return waiters_.size();
}

// With someone waiting, the permit goes straight to the first in line and `free_` stays as it is.
// Raising it instead would let a newcomer take the permit before the woken one runs.
void AsyncSemaphore::give_back() {
  std::function<void()> next;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called after the mutex is released; it posts the waiter to its own executor, so the waiter
  // does not run inside this call.
  next();
}

ShareResponse share_error_json(unsigned status, std::string_view code, std::string_view message) {
  return json_answer(status, json{{"code", std::string(code)}, {"error", std::string(message)}});
}

std::optional<std::string> ShareRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ShareRequest::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) out.push_back(v);
  }
  return out;
}

std::shared_ptr<ShareState> share_router(api::ApiApp app, std::string code, std::string secret) {
  auto st = std::make_shared<ShareState>();
  // fetch_add returns the old number, so 4 makes this state number 5, and from this moment any
  // earlier state is out of date.
  st->generation = share_generation().fetch_add(1) + 1;
  // Must come before the move of `app`, which takes `dirs` along.
  st->roots = library_roots(app.dirs);
  st->app = std::move(app);
  st->code = std::move(code);
  st->secret = std::move(secret);
  return st;
}

SessionFolders::SessionFolders(platform::AppDirs dirs) : dirs_(std::move(dirs)) {}

// The folders of the saved session, read again only when the stamp changes. An unreadable session
// gives an empty list.
std::vector<fs::path> SessionFolders::get() {
  // The stamp is taken before the reading. If the session changes in between, the new content is
  // kept under the old stamp and the next call reads again; the other way round, old content could
  // pass for current.
  const auto now = settings::session_stamp(dirs_);
  std::lock_guard l(mu_);
  if (cached_ && now && *now == stamp_) return folders_;
  std::optional<std::vector<std::string>> sources;
  if (now) sources = settings::written_session_sources(dirs_, *now);
  if (!sources) {
    ++reads_;
    sources = settings::read_session_sources(dirs_);
  }
  std::vector<fs::path> folders;
  for (const auto& s : sources.value_or(std::vector<std::string>{})) {
    // An empty text names no folder, and a NUL would cut the path short in the system calls.
    if (!s.empty() && s.find('\0') == std::string::npos) folders.emplace_back(s);
  }
  // Without a stamp there is nothing to compare next time, so the list is not treated as cached.
  cached_ = now.has_value();
  stamp_ = now.value_or(util::FileStamp{});
  folders_ = folders;
  return folders;
}

std::size_t SessionFolders::reads() const {
  std::lock_guard l(mu_);
  return reads_;
}

std::function<std::vector<fs::path>()> library_roots(const platform::AppDirs& dirs) {
  // Shared by all copies of the returned function, so they use one cache.
  auto folders = std::make_shared<SessionFolders>(dirs);
  return [dirs, folders] {
    std::vector<fs::path> roots = folders->get();
    // Of the local data folder only what searches and cuts name: never the settings, the API
    // file or the index beside them.
    if (auto local = dirs.local_data()) {
      for (const char* sub : {"thumbs", "frames", "share-tmp"}) roots.push_back(*local / sub);
    }
    return roots;
  };
}

// Tests in a fixed order: generation, path, sign-in, method. An unknown path is 404 for everyone,
// while a protected path asked with the wrong method tells a guest who is not signed in 401 and
// not 405.
Task<ShareResponse> share_handle(std::shared_ptr<ShareState> state, ShareRequest& req) {
  if (share_generation().load() != state->generation) {
    ShareResponse r = share_error_json(503, "restarted", "Sharing restarted. Reload the page.");
    r.close = true;
    co_return r;
  }
  const std::string_view target = req.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const RouteDef* route = nullptr;
  bool known = false, protect = false;
  std::string key, allow;
  // Goes through all rows without stopping, so that a path that fits but has another method is
  // known and its `Allow` text is at hand for the 405.
  for (const auto& r : kRoutes) {
    std::string k;
    if (!route_fits(r.pattern, path, k)) continue;
    known = true;
    protect = r.protect;
    allow = std::string(r.method) + (std::string_view(r.method) == "GET" ? ",HEAD" : "");
    if (req.method == r.method || (req.method == "HEAD" && std::string_view(r.method) == "GET")) {
      route = &r;
      key = std::move(k);
    }
  }
  if (!known) co_return empty(404);
  ShareState& st = *state;
  if (protect && !req.signed_in) {
    co_return share_error_json(401, "unauthorized", "Enter the access code.");
  }
  // GET on "/api/login" is told "Allow: POST", and POST on "/" is told "Allow: GET,HEAD".
  if (!route) {
    ShareResponse r = empty(405);
    r.headers.emplace_back("Allow", allow);
    co_return r;
  }
  // Download alone needs to know, to spare itself the cut. The other routes answer as for GET, and
  // write_answer leaves the body out.
  const bool head = req.method == "HEAD";
  try {
    switch (route->id) {
      case RouteId::Page: co_return page_answer();
      case RouteId::Me: co_return me(st, req);
      case RouteId::Login: co_return co_await login(st, req);
      case RouteId::Logout: co_return logout();
      case RouteId::Search: co_return co_await search(st, req);
      case RouteId::Thumb:
      case RouteId::Media: {
        auto p = key_path(st, key);
        if (!p) co_return unknown_file();
        // The thumbnail route serves thumbnails only (never a library file by its own key), and
        // each only while its library file is served: not after its folder left.
        if (route->id == RouteId::Thumb) {
          auto k = util::percent_decode_bytes(key);
          auto owner = k ? st.files.owner(*k) : std::nullopt;
          if (!owner) co_return unknown_file();
          if (!servable(st, *owner)) co_return file_gone();
        }
        co_return stream_file(st, req, *p,
                              route->id == RouteId::Thumb ? "private, max-age=86400" : "private, max-age=3600",
                              std::nullopt);
      }
      case RouteId::Download: co_return co_await download(st, req, key, query, head);
    }
  } catch (const std::exception& e) {
    // The cause goes to the log; the guest gets the general 500 below.
    util::applog::logger(util::log_target::kShareServer)->warn("share: request failed: {}", e.what());
  }
  co_return share_error_json(500, "internal", "Internal error.");
}

// --- The server ----------------------------------------------------------------------------------

namespace {

// The plain request parser, made from the connection's buffer like the local API's own.
struct Parser : http::request_parser<http::string_body> {
  explicit Parser(const beast::flat_buffer&) {}
};
using Exchange = api::connection::Exchange<Parser>;

// insert adds a field beside others of the same name instead of replacing them, so repeated
// headers in the answer all go out.
template <class Res>
void apply_headers(Res& res, const ShareResponse& r) {
  for (const auto& [k, v] : r.headers) res.insert(k, v);
}

// Sends an answer in one of two ways: from memory, or as headers followed by file bytes through
// send_file_bytes. `ec` reports the outcome to the connection code.
Task<void> write_answer(beast::tcp_stream& stream, ShareResponse& r, bool head, unsigned version, bool keep,
                        std::uint64_t generation, beast::error_code& ec) {
  int fd = -1;
  if (r.file) {
    // The path was resolved beforehand, so a link found here now was put in its place since, and
    // the open fails. O_CLOEXEC keeps the file from being passed on to programs started meanwhile.
    fd = ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The open file stays readable; the folder no longer holds it, whatever becomes of the send.
    if (r.file->remove_when_open) ::unlink(r.file->path.c_str());
    // The prepared headers describe a file that cannot be sent, so just the caching and download
    // name are kept. The new answer has no file part and goes out through the branch below.
    if (fd < 0) {
      const unsigned status = errno == ENOENT ? 404 : 500;
      ShareResponse failed;
      failed.status = status;
      for (const auto& h : r.headers) {
        if (iequal(h.first, "Cache-Control") || iequal(h.first, "Content-Disposition")) failed.headers.push_back(h);
      }
      r = std::move(failed);
    }
  }
  if (!r.file) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    apply_headers(res, r);
    res.keep_alive(keep);
    // Set before the body is moved away. For HEAD it still gives the length that GET would have.
    if (!r.no_length) res.content_length(r.body.size());
    if (!head) res.body() = std::move(r.body);
    stream.expires_after(kWriteTimeout);
    if (head || r.no_length) {
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    }
    co_return;
  }
  http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
  apply_headers(res, r);
  res.keep_alive(keep);
  // The message itself has an empty body; the bytes follow separately, so their number has to be
  // set by hand.
  res.content_length(r.file->length);
  http::response_serializer<http::empty_body> sr{res};
  stream.expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
  if (!ec && !head) {
    const bool sent = co_await send_file_bytes(stream.socket(), fd, r.file->offset, r.file->length, generation);
    // The headers promised `length` bytes. After a short send the connection cannot carry another
    // answer, because the client would take it for the rest of the file; the error makes that
    // known.
    if (!sent) ec = net::error::broken_pipe;
  }
  ::close(fd);
}

// The address as 4 or 16 raw bytes, without the port, so all connections of one host count
// together for login failures and clips. It is a key and not readable text, and is empty when the
// socket no longer knows its peer.
std::string peer_bytes(const tcp::socket& sock) {
  beast::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  const auto a = ep.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// One request as the handler sees it.
Task<ShareResponse> answer(std::shared_ptr<ShareState> state, std::string peer, Exchange& ex) {
  const auto& msg = ex.parser.get();
  ShareRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.peer = std::move(peer);
  req.signed_in = ex.proven;
  // Holds a reference to the exchange, so the request must not outlive it. That is kept here by
  // awaiting the handler before returning.
  req.read_body = [&ex]() { return ex.read_body(); };
  co_return co_await share_handle(state, req);
}

// Fills in the rules for the connection loop shared with the local API. `rules` and `slot` are
// used by reference while serve_connection runs, and awaiting it here keeps `rules` alive that
// long.
Task<void> connection(std::shared_ptr<ShareState> state, tcp::socket& sock, api::connection::Slot& slot) {
  const std::string peer = peer_bytes(sock);
  api::connection::Rules<Parser, ShareResponse> rules;
  rules.slot = &slot;
  rules.body_limit = kShareBodyLimit;
  rules.linger_bytes = kLingerBytes;
  rules.handle = [state, peer](Exchange& ex) { return answer(state, peer, ex); };
  rules.write = [generation = state->generation](beast::tcp_stream& stream, ShareResponse& r, bool head,
                                                 unsigned version, bool keep, beast::error_code& ec) {
    return write_answer(stream, r, head, version, keep, generation, ec);
  };
  rules.plain = [](unsigned status, std::string text) { return plain(status, std::move(text)); };
  rules.closes = [](const ShareResponse& r) { return r.close; };
  rules.proves = [state](const Parser& p) {
    // A request may carry several Cookie headers, so all of them are handed to the check.
    std::vector<std::string> cookies;
    for (const auto& f : p.get()) {
      if (f.name() == http::field::cookie) cookies.emplace_back(f.value());
    }
    return session_cookie_valid(cookies, state->secret, state->code);
  };
  co_await api::connection::serve_connection(sock, rules);
}

class Server final : public ShareServer {
 public:
  Server(tcp::acceptor acceptor, std::uint16_t port) : acceptor_(std::move(acceptor)), port_(port) {}
  std::uint16_t port() const override { return port_; }

  void close() override {
    // Returns before the acceptor is closed; the work is queued on the strand, where the accept
    // loop uses it too. `self` keeps the server alive until then.
    net::post(serial_, [self = shared_from_this(), this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
  }

  // Runs until the accept loop ends, which a close brings about. An error other than a plain end
  // is thrown, and share_start_server's task logs it and still signals the end.
  Task<void> serve(std::shared_ptr<ShareState> state) override {
    auto self = shared_from_this();
    const api::connection::Acceptance how{
        [state](tcp::socket& s, api::connection::Slot& slot) { return connection(state, s, slot); },
        util::log_target::kShareServer, "share: ",
        std::make_shared<api::connection::Registry>(kShareMaxConnections, kShareMaxConnectionsPerAddress)};
    const auto ec = co_await api::connection::accept_connections(acceptor_, how, serial_);
    if (ec) throw std::runtime_error(ec.message());
  }

 private:
  // Must stay declared before `serial_`, whose initializer uses this member's executor.
  tcp::acceptor acceptor_;
  // Where the accept loop and the close touch the acceptor, one at a time.
  net::any_io_executor serial_ = net::make_strand(acceptor_.get_executor());
  std::uint16_t port_;
};

}  // namespace

// Opens the listening socket without accepting yet. Each step runs only while `ec` is clear, so
// the first failure is the one reported.
std::variant<std::shared_ptr<ShareServer>, ShareServer::BindError> ShareServer::bind(const std::string& address,
                                                                                     std::uint16_t port) {
  beast::error_code ec;
  const auto addr = net::ip::make_address_v4(address, ec);
  if (ec) return BindError{false, ec.message()};
  tcp::acceptor acceptor(platform::runtime::shared().executor());
  const tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  // Without this a program started by the host, such as a running cut, could inherit the socket
  // and keep the port taken after a stop.
  if (!ec) platform::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  // `in_use` is set for a taken port alone: share_start_server tries again in that case and gives
  // up at once on other errors.
  if (ec) return BindError{ec == net::error::address_in_use, ec.message()};
  // The port is read back from the socket, since port 0 lets the system choose one.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return BindError{false, ec.message()};
  return std::shared_ptr<ShareServer>(std::make_shared<Server>(std::move(acceptor), local.port()));
}

}  // namespace tolvane::share
