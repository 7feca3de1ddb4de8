#pragma once

// The part of the subprocess service that outlives this process: one keeper process, started with
// the first child and shared by all, holds the list of the children's process groups and ends every
// group still on it once this process has gone, however it ends (a kill included). One keeper for
// the process, rather than one per child, keeps a fork out of every child's start.

#include <sys/types.h>

namespace kiv {

// Puts the group `group` (a child's: its id is the child's, this process's to use until it reaps
// the child) on the keeper's list. False when no keeper can be had (no socket or no process to be
// had).
bool keep_group(pid_t group);

// Takes `group` off the list. Called before the child whose id it has is reaped: that id, free for
// reuse once reaped, is then never ended by the keeper.
void release_group(pid_t group);

// Starts the keeper now rather than with the first child. The keeper is a copy of this process made
// without a new program, so it keeps the memory this process had then: a process that starts
// children after it has grown (a listener with a program per message) starts it first.
void start_group_keeper();

}  // namespace kiv
