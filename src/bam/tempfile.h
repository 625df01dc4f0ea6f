#ifndef CORVANE_BAM_TEMPFILE_H
#define CORVANE_BAM_TEMPFILE_H

// Temporary files that do not outlive their process. A sort or a shuffle leaves its parts as
// whole BAM files, each with its end-of-file block: left behind, any of them reads as a complete
// (and wrong) result. A tracked file is removed when the process ends before the file is given
// back: by std::exit (bam_exit included), or by SIGINT, SIGTERM, SIGHUP or SIGPIPE (a closed
// pipe). The signal's handler only unlinks the names kept in advance, then ends the process by
// the same signal with its default action, so the exit status is what a killed process shows.
// A signal whose action was not the default when the first file was tracked (ignored, or caught
// by the program) keeps that action.

// Tracks `name`, a file this process has just created exclusively (a name that existed before is
// never tracked, so no one else's file is removed). The first call installs the handlers.
// Returns 0, or -1 when no memory is left for the name (the file is then not tracked).
// Thread-safe.
int tempfile_track(const char* name);

// Removes the tracked file `name` and stops tracking it (an untracked name is only unlinked).
// Returns unlink's result. Thread-safe.
int tempfile_remove(const char* name);

#endif
