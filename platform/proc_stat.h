// A process's start time and run state from /proc/<pid>/stat, and which
// processes map a file (platform-internal).
#pragma once

namespace tkx::platform {

// The start time (clock ticks since boot) and run state ('R', 'S', 'Z', ...)
// of process pid; either pointer may be null. False when the process has no
// readable stat line (gone, or not a stat line this reads).
bool ProcessStat(long pid, unsigned long long* start, char* state);
// The same of thread tid of process pid (/proc/<pid>/task/<tid>/stat): false
// when that process has no such thread. stack (may be null): where the stack
// of the program the process runs starts, which changes at each exec (random
// for each program); 0 when the reader may not see it (another user's
// process, or one that is not dumpable) or the thread has ended.
bool ThreadStat(long pid, long tid, unsigned long long* start, char* state, unsigned long long* stack = nullptr);
// The run state of a thread of process pid that has not ended (not 'Z' or
// 'X'), the main thread first; false when none is left (or none readable).
bool LiveThreadState(long pid, char* state);
// The start time of the calling process, as other processes read it with
// ProcessStat (from the stat line of its main thread: an emulator such as
// qemu-user answers /proc/self/stat itself, with a start time of its own).
bool OwnStartTime(unsigned long long* start);
// Whether a process other than this one maps the file (dev, ino), as its
// /proc/<pid>/maps shows (the user's processes; true when /proc cannot be read).
bool FileMappedElsewhere(unsigned long long dev, unsigned long long ino);
// The start of the calling process's stack, as other processes read it with
// ThreadStat; false when not readable.
bool OwnStackStart(unsigned long long* stack);

}  // namespace tkx::platform
