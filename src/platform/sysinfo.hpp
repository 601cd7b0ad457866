// Facts about the machine for the start-up log line: the operating system's name from
// /etc/os-release, processors and memory from /proc; and the hand-back of freed heap memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform::sysinfo {

// PRETTY_NAME of os-release (else NAME and VERSION_ID joined by a blank); empty when unknown.
std::string os_long_name(const std::filesystem::path& os_release = "/etc/os-release");

// One brand text ("model name") per logical processor, in /proc/cpuinfo order.
std::vector<std::string> cpu_brands(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

// MemTotal of /proc/meminfo in bytes; 0 when unknown.
std::uint64_t total_memory_bytes(const std::filesystem::path& meminfo = "/proc/meminfo");

// MemAvailable of /proc/meminfo in bytes (what can be used without swapping); 0 when unknown.
std::uint64_t available_memory_bytes(const std::filesystem::path& meminfo = "/proc/meminfo");

// Asks for the heap's free pages to be handed back to the system, in every allocator arena; a
// background thread does it soon after, at most once a second, so the caller never waits.
// Called after large transient work (a pass over every row of the library, a text search over
// every text row): the allocator otherwise keeps such peaks, once per thread arena that saw
// one, for the life of the process.
void release_free_heap();
// How many hand-backs have finished so far.
std::uint64_t heap_releases();

// Gives every large block (1 MiB and up) a mapping of its own, handed back whole when freed.
// Called once, first thing in a long-running process. Left alone, the allocator raises that
// bound to the largest block freed so far, and the big transient buffers of searches and table
// reads then come from the heap, where small long-lived allocations made beside them keep
// their pages resident after they are freed.
void map_large_blocks_apart();

// A double in the shortest text that reads back to the same value ("16", "15.5").
std::string shortest_number(double v);

}  // namespace tolvane::platform::sysinfo
