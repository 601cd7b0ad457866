// A part of an open file sent over a connection with sendfile, for the sharing server's file
// answers.
#pragma once

#include <utility>  // before asio

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

#include "platform/runtime.hpp"

namespace tolvane::share {

// How often a file answer waiting for a slow client looks whether sharing stopped.
inline constexpr auto kSendStopCheck = std::chrono::milliseconds(250);

// Sends `length` bytes of the open file `fd` from `offset`, waiting for the socket while it is
// full: at most the write timeout per wait, in slices of kSendStopCheck that end the send once
// sharing stopped or restarted (the generation moved on from `generation`). False when the send
// did not finish: the client was too slow or gone, the file got shorter, or sharing stopped.
// The socket's executor runs one handler at a time (a connection's strand).
platform::runtime::Task<bool> send_file_bytes(boost::asio::ip::tcp::socket& sock, int fd, std::uint64_t offset,
                                              std::uint64_t length, std::uint64_t generation);

}  // namespace tolvane::share
