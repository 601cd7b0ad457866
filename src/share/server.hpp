// The sharing server: one instance per start, with its state record, the generation counter
// that tells old connections that sharing restarted, the request layers and routes, and the
// Beast server (one coroutine per connection on the shared runtime) that streams files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/library.hpp"
#include "api/server.hpp"
#include "settings/session.hpp"
#include "share/auth.hpp"
#include "share/files.hpp"
#include "util/result.hpp"

namespace tolvane::share {

template <class T>
using Task = platform::runtime::Task<T>;

inline constexpr std::size_t kShareBodyLimit = 65'536;
// Open connections: all together and from one address (see api::connection::Registry for who
// gives way beyond them).
inline constexpr std::size_t kShareMaxConnections = 256;
inline constexpr std::size_t kShareMaxConnectionsPerAddress = 32;

// Process-wide: moved on by every instance build and by every stop of a running instance.
std::atomic<std::uint64_t>& share_generation();

// A counting gate for coroutines: waiters are admitted in arrival order without blocking a
// thread; a permit goes back when its guard goes.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) s_->give_back();
      s_ = nullptr;
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  Task<Permit> acquire();
  std::size_t waiting() const;

 private:
  void give_back();
  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

// Recent search answers of one server instance, by query (trimmed as the search trims it) and
// limit (kept in the search's range): a query asked again within the lifetime is answered
// from here without searching again, so devices repeating popular queries cost no model run or
// scan. Only successful searches are kept; at most kMax answers, the expired ones dropped
// first when full, all of them when none has expired. A lifetime of 0 keeps nothing.
class SearchAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMax = 512;

  static std::string key(std::string_view query, std::uint64_t limit);
  void set_lifetime(std::chrono::milliseconds lifetime);
  std::shared_ptr<const api::Shots> find(const std::string& key, Clock::time_point now);
  void put(const std::string& key, std::shared_ptr<const api::Shots> hits, Clock::time_point now);

 private:
  std::mutex mu_;
  std::chrono::milliseconds lifetime_{1000};
  std::unordered_map<std::string, std::pair<Clock::time_point, std::shared_ptr<const api::Shots>>> entries_;
};

// Room for clip cuts in `share-tmp`. Every cut of a guest holds a place from its request until
// its answer was sent: at most `per_guest` places per guest address. Each place also holds bytes
// of the folder: while the cut runs, what it may still write (its budget, which ffmpeg is told
// to keep to); after it, its size. All places and the other files of the folder stay within
// `limit`, and a budget never takes the disk below `keep_free`.
class CutRoom {
 public:
  struct Place;
  using Hold = std::shared_ptr<Place>;
  struct Bounds {
    std::uint64_t limit = 4ull << 30;
    std::uint64_t keep_free = 512ull << 20;
    std::size_t per_guest = 2;
  };
  // The smallest budget a cut is started with.
  static constexpr std::uint64_t kMinBudget = 1u << 20;

  CutRoom();
  void set_bounds(Bounds b);
  Bounds bounds() const;
  // A place for a cut of `guest`, or none when the guest holds all of theirs.
  Hold enter(const std::string& guest);
  // The budget of the cut of `hold` into `file` of `folder`: at most half the limit, within
  // the limit and the free space; below kMinBudget none is given (0).
  std::uint64_t reserve(const Hold& hold, const fs::path& folder, const fs::path& file);
  // After the cut: the place holds the file's size.
  void settle(const Hold& hold, std::uint64_t size);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The record of one server instance, shared by its connections and handlers.
struct ShareState {
  api::ApiApp app;
  std::string code;
  std::string secret;
  std::uint64_t generation = 0;
  FileTable files;
  LoginFailures login_failures;
  AsyncSemaphore search_permits{2};
  SearchAnswers answers;
  AsyncSemaphore cut_permits{2};
  CutRoom cut_room;
  // The folders that files may be served from: the library's folders and the thumbnail, frame
  // and cut folders of the local data folder. Read on every file answer.
  std::function<std::vector<fs::path>()> roots;
  // Waiting cuts beyond this many are refused with 503.
  std::size_t max_waiting_cuts = 16;
};

// One answer: a text body, or a part of a file streamed from disk.
struct FilePart {
  fs::path path;
  std::uint64_t offset = 0, length = 0;
  // A cut made for this answer: removed as soon as it is open for sending.
  bool remove_when_open = false;
  // Kept until the answer was sent (the cut's place in the cut room).
  std::shared_ptr<void> hold;
};
struct ShareResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first when present
  std::string body;
  std::optional<FilePart> file;
  bool close = false;
  // A HEAD answer that has no length to tell (a cut that was not run).
  bool no_length = false;
};

ShareResponse share_error_json(unsigned status, std::string_view code, std::string_view message);

// One request as the layers and handlers see it.
struct ShareRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer;  // the client's address bytes (4 or 16)
  // Whether the request carries a valid session cookie (session_cookie_valid), judged once
  // with its head.
  bool signed_in = false;
  std::function<Task<api::BodyRead>()> read_body;

  std::optional<std::string> header(std::string_view name) const;  // the first, case-insensitive
  std::vector<std::string> all(std::string_view name) const;
};

// The library folders of session.json, read again only when the file's stamp changed: every
// file answer asks. A session that the program wrote itself is known without reading it; of
// another one only the `sources` are taken, the item list of a large library is passed over.
class SessionFolders {
 public:
  explicit SessionFolders(platform::AppDirs dirs);
  std::vector<fs::path> get();
  // How often the file was read (tests).
  std::size_t reads() const;

 private:
  platform::AppDirs dirs_;
  mutable std::mutex mu_;
  bool cached_ = false;
  util::FileStamp stamp_;
  std::vector<fs::path> folders_;
  std::size_t reads_ = 0;
};

// Builds the instance record of a new start: moves the generation on and stamps it.
std::shared_ptr<ShareState> share_router(api::ApiApp app, std::string code, std::string secret);
// The library folders of the session and the thumbnail, frame and cut folders.
std::function<std::vector<fs::path>()> library_roots(const platform::AppDirs& dirs);

// The whole request path: restart check, routing, access check, handler.
Task<ShareResponse> share_handle(std::shared_ptr<ShareState> state, ShareRequest& req);

// The listening side of one instance.
class ShareServer : public std::enable_shared_from_this<ShareServer> {
 public:
  // Binds address:port (port 0: the system picks). The failure keeps the system's error code.
  struct BindError {
    bool in_use = false;
    std::string text;
  };
  static std::variant<std::shared_ptr<ShareServer>, BindError> bind(const std::string& address, std::uint16_t port);
  virtual ~ShareServer() = default;
  virtual std::uint16_t port() const = 0;
  // Accepts until close(); each connection is served in its own coroutine.
  virtual Task<void> serve(std::shared_ptr<ShareState> state) = 0;
  virtual void close() = 0;
};

}  // namespace tolvane::share
