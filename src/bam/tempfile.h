#ifndef CORVANE_BAM_TEMPFILE_H
#define CORVANE_BAM_TEMPFILE_H

// Temporary files that do not outlive their process. A sort or a shuffle leaves its parts as
// whole BAM files, each with its end-of-file block: left behind, any of them reads as a complete
// (and wrong) result. A tracked file is removed when the process ends before the file is given
// back: by std::exit (bam_exit included), or by SIGINT, SIGTERM, SIGHUP or SIGPIPE (a closed
// pipe). The signal's handler only unlinks the names kept in advance, then ends the process by
// the same signal with its default action, so the exit status is what a killed process shows.
// A signal whose action was not the default when the first file was created (ignored, or caught
// by the program) keeps that action.
//
// A file is tracked from the moment it exists until the moment it is gone: creating and
// removing hold those signals off in the calling thread, and a handler running in another
// thread waits for them to finish before it removes anything. Once the process has begun to end
// that way, no file is created or removed any more: a thread that tries waits for the end.

// Creates `name` for writing as a new file private to the user (mode 0600; a name that exists,
// even as a symbolic link, is refused, so no one else's file is ever tracked or written), and
// tracks it. The first call installs the handlers. Returns the file's descriptor (close-on-exec),
// or -1 with errno set: EEXIST when the name exists, ENOMEM when no memory is left to keep the
// name (nothing is created then). Thread-safe.
int tempfile_create(const char* name);

// Stops tracking `name` and removes it (an untracked name is only unlinked). Returns unlink's
// result. Thread-safe.
int tempfile_remove(const char* name);

#endif
