# System libraries of the back end, gathered into one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 libsoup-3.0
  ayatana-appindicator3-0.1 epoxy)
find_library(MAGIC_LIBRARY magic REQUIRED)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)

add_library(tolvane_deps INTERFACE)
target_include_directories(tolvane_deps SYSTEM INTERFACE ${STB_INCLUDE_DIR})
# Coroutine frames come from the global operator new and delete. Asio's own frame allocator (a
# recycled per-thread block behind a member operator new) is inlined by g++ 12 into some
# coroutines' start while its member operator delete stays out of line on their unwind path, and
# the compiler then takes that pair for a mismatched new and delete. Every target that includes
# Asio links this one, so all see the same frame type.
target_compile_definitions(tolvane_deps INTERFACE BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
target_link_libraries(tolvane_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json spdlog::spdlog TBB::tbb Boost::headers
  OpenSSL::Crypto CURL::libcurl
  PkgConfig::SQLITE3 PkgConfig::ICU PkgConfig::PCRE2 PkgConfig::SODIUM PkgConfig::EXIV2 PkgConfig::HEIF
  PkgConfig::BROTLI PkgConfig::FFTW3 PkgConfig::GIO PkgConfig::LIBSECRET PkgConfig::WEBKIT ${MAGIC_LIBRARY} ${CMAKE_DL_LIBS})
