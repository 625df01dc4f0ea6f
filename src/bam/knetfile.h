#ifndef BAM_KNETFILE_H
#define BAM_KNETFILE_H

// One read-only handle over a local file, a descriptor (standard input), an ftp:// URL or an
// http:// URL, with read, seek, tell and close. Remote access is sequential at heart: a seek only
// records the new offset and the next read reopens the transfer there (FTP REST, HTTP Range).
//
// Every wait on a socket is one select() of at most KNET_TIMEOUT_SECONDS. Messages go to
// standard error with the reporting step in square brackets. A handle serves one thread; distinct
// handles may be used by distinct threads at once.

#include <cstdint>
#include <cstdio>

enum {
    KNET_LOCAL = 1,
    KNET_FTP = 2,
    KNET_HTTP = 3,
};

enum { KNET_TIMEOUT_SECONDS = 5 };

struct remote_file {
    int32_t kind;               // KNET_LOCAL, KNET_FTP or KNET_HTTP
    int32_t data_fd;            // local descriptor or data connection; -1 when none is open
    int64_t offset;             // offset of the next byte to be read (the handle's tell)
    char* host;                 // host to connect to (the proxy host for HTTP through a proxy)
    char* port;                 // service or port number as text
    int32_t control_fd;         // FTP control connection; -1 when none
    int32_t passive_ip[4];      // FTP: address of the last PASV reply (informational, see below)
    int32_t passive_port;       // FTP: port of the last PASV reply; 0 before any
    int32_t response_capacity;  // capacity of `response`
    int32_t keep_control;       // FTP: 1 when a new transfer reuses the control connection
    int32_t ready;              // 1 when the data connection is positioned at `offset`
    char* response;             // FTP: last reply, its final line break removed
    char* retrieve_cmd;         // FTP: "RETR <path>\r\n"
    char* size_cmd;             // FTP: "SIZE <path>\r\n"
    int64_t file_size;          // FTP: size reported by the server
    char* request_path;         // HTTP: path sent in the request (the whole URL through a proxy)
    char* http_host;            // HTTP: host name sent in the Host header
    int64_t end_offset;         // remote: offset at which the current transfer's data ends, -1 unknown
    // Local read-ahead, private to this module: bytes [local_begin, local_end) of local_buf
    // are the file's bytes from `offset` on. Read a handle only through knet_read, never
    // through data_fd, or these bytes are skipped.
    uint8_t* local_buf;
    int32_t local_begin;
    int32_t local_end;
};

enum { KNET_LOCAL_BUFFER = 65536 };

// Opens `path` for reading. `mode` must begin with 'r' (else "[kftp_open] only mode "r" is
// supported." is printed and NULL returned). "ftp://host/path" logs in anonymously and starts a
// passive transfer at offset 0; "http://host[:port]/path" sends an HTTP/1.0 request (through the
// proxy named by the environment variable http_proxy when it is set); anything else is a local
// path opened read-only, a directory refused (errno EISDIR); a local failure prints nothing and
// leaves errno set, so that the caller names the file with its reason (knet_explain_input). A
// URL or http_proxy value holding blanks or control characters is refused with a message.
// Returns a new handle, or NULL on any failure. The caller owns the handle and releases it with
// knet_close.
remote_file* knet_open(const char* path, const char* mode);

// Wraps the open descriptor `fd` (for example 0 for standard input) as a local handle; `mode` is
// ignored. The handle takes over the descriptor and closes it in knet_close. NULL only when
// memory runs out.
remote_file* knet_dopen(int fd, const char* mode);

// Reads up to `len` bytes into `buf`, reopening a remote transfer at `offset` first when a seek
// moved it. Returns the bytes read, which is below `len` only at the end of the data; 0 at the
// end. Returns -1 on a read error, and for remote handles also on a timeout, a dropped
// connection before the announced end of the data, or a transfer that cannot be reopened.
// The handle's offset advances by the bytes returned.
int64_t knet_read(remote_file* fp, void* buf, int64_t len);

// As knet_read, but a local handle returns as soon as it has some bytes: those still buffered,
// else what one read of the descriptor gives, so that a pipe is not waited on for more than its
// writer has written so far. Returns the bytes read (1 to `len`), 0 at the end, -1 on an error.
// Remote handles read as knet_read does.
int64_t knet_read_some(remote_file* fp, void* buf, int64_t len);

// Moves the offset. Local: lseek of the descriptor (failure: -1, offset unchanged). FTP:
// SEEK_SET, SEEK_CUR and SEEK_END (relative to the size the server reported). HTTP: SEEK_SET and
// SEEK_CUR; SEEK_END prints a message, sets errno to ESPIPE and returns -1. A remote seek only
// records the offset (the next read reopens the transfer); a SEEK_SET to the current offset does
// nothing. Returns 0 on success, -1 on failure.
int knet_seek(remote_file* fp, int64_t offset, int whence);

// The offset of the next byte to be read.
inline int64_t knet_tell(const remote_file* fp) { return fp->offset; }

// Closes every open descriptor and connection and frees the handle. NULL is allowed. Returns 0.
int knet_close(remote_file* fp);

// Outcomes of knet_download.
enum {
    KNET_DOWNLOAD_OK = 0,        // downloaded, checked and renamed into place
    KNET_DOWNLOAD_EXISTS = 1,    // a file of that name was already there; nothing was fetched
    KNET_DOWNLOAD_NO_NAME = -1,  // the URL's last path component is empty, "." or ".."
    KNET_DOWNLOAD_OPEN = -2,     // the URL could not be opened (knet_open has said why)
    KNET_DOWNLOAD_CREATE = -3,   // no temporary file could be made in the working directory
    KNET_DOWNLOAD_FAILED = -4,   // the transfer broke off, a write failed or `check` refused it
};

// 1 when writing the output `out` would write over the file that the input `in` reads: both
// name one existing regular file, compared by device and inode, so another spelling of the path,
// a hard link or a symbolic link counts. "-" is no file of that name: as `in` it stands for
// standard input and as `out` for standard output, and the file a redirection put there is
// compared (which catches an output appended to its own input). 0 otherwise: either does not
// exist (an output yet to be made cannot be an input), is a URL, a device or a pipe. Every
// command that writes a file asks this for each of its inputs before it opens anything for
// writing. Thread-safe.
int knet_same_file(const char* in, const char* out);

// knet_same_file over every file a command reads: the first of the `n` names `in` that writing
// `out` would write over, or NULL when none is. NULL names are passed over, so that a command can
// list the files it may read (an option not given, an index it will not open) as they stand.
// Thread-safe.
const char* knet_input_named_by(const char* out, int n, const char* const* in);

// knet_input_named_by with the refusal every command gives: when writing `out` would write over
// one of the `n` files `in`, prints "[<who>] the output '<out>' is the input '<file>'. Abort.\n"
// and returns 1; returns 0 when none is. Thread-safe.
int knet_output_is_input(const char* who, const char* out, int n, const char* const* in);

// Prints the refusal of knet_output_is_input for `out` and the input `in`, for a command that
// found the clash by a rule of its own (a name the run is yet to create).
void knet_print_output_is_input(const char* who, const char* out, const char* in);

// 1 when the local names `a` and `b` are one file: knet_same_file, or, when either does not exist
// yet, the same last path component in the same existing directory (so "x", "./x" and "d/../x"
// are one name before the file is made). 0 for "-", URLs and names in different directories.
int knet_same_path(const char* a, const char* b);

// Says why the local file `path` could not be opened for reading, on the line before the
// command's own message: prints "<path>: <reason>\n" with the system's reason (strerror), found
// again by opening the file and looking at what it is (a directory gives EISDIR's text). Prints
// nothing for "-", a URL or a file that opens (the fault was then not the system's but its
// content's). Returns 1 when it printed, else 0. Thread-safe.
int knet_explain_input(const char* path);

// The same for an output that could not be created or opened for writing: the file as the
// system sees it (no permission, a directory of that name, a read-only file system), or, when it
// does not exist, its directory (missing, not a directory, not writable). Creates nothing.
int knet_explain_output(const char* path);

// The same for an output that could not be written or created: prints "<path>: <reason>\n" with
// the system's text for `err`, the errno of the write or open that failed (the writers of this
// library keep it for their failing results: see bgzf.h and sam.h); "-" is named "standard
// output". Prints nothing when `err` is 0 (the failure was not the system's). Returns 1 when it
// printed, else 0. Thread-safe.
int knet_explain_write(const char* path, int err);

// The reason to give after the name of `path` when opening it for reading failed with errno `err`:
// the system's text for `err` for a local path; for a URL, what stopped the last knet_open of a
// URL on this thread: the HTTP status that refused it ("HTTP 404 Not Found"), the failing system
// call's text (a refused connection, an unknown host), or else "the transfer could not be
// started" (a reply that made no sense; knet_open has printed it) - never an errno left over
// from the connect. The text stays valid until the thread's next knet_open of a URL. Thread-safe.
const char* knet_open_error(const char* path, int err);

// 1 when `path` names a remote file, that is begins with "ftp://" or "http://", else 0.
int knet_is_remote(const char* path);

// 1 when the handle can move to any offset: a URL (a seek reopens the transfer there) or a local
// descriptor that lseek accepts (a file, a device); 0 for a pipe, a socket or a terminal, which
// can only be read on, and for a handle with no descriptor open.
int knet_can_seek(const remote_file* fp);

// 1 when knet_seek can move relative to the end: a local descriptor that lseek accepts, or an
// FTP transfer, whose size the server told; 0 for HTTP, where such a seek fails with a message,
// so that a caller that can do without the size asks this first and stays quiet.
int knet_can_seek_end(const remote_file* fp);

// 1 when the handle reads a local regular file, whose end is where its bytes end; 0 for a pipe,
// a device, a socket or a URL, whose data may still grow after a read came to its end.
int knet_is_regular(const remote_file* fp);

// 1 when `path` is a local file last changed after the open file `index_fd` (an index of it):
// such an index was made from an earlier version of the file. 0 otherwise, and for a remote
// `path` or a file that cannot be looked at.
int knet_index_is_older(int index_fd, const char* path);

// The part of `url` after its last '/' (all of it when there is none): a pointer into `url`.
const char* knet_url_basename(const char* url);

// Copies the remote file `url` into the working directory under knet_url_basename(url), taken
// literally. An existing file of that name is kept as it is (KNET_DOWNLOAD_EXISTS). Otherwise the
// data goes, in pieces of 1 MiB, into a temporary file created exclusively beside the final name;
// once the whole transfer has arrived and `check` (when not NULL) returns nonzero for the
// temporary file's path, it is renamed into place. On every failure the temporary file is
// removed, so nothing partial ever carries the final name. Prints nothing itself; returns one of
// the KNET_DOWNLOAD_* codes.
int knet_download(const char* url, int (*check)(const char* path, void* arg), void* arg);

// FTP: closes both connections, logs in again and restarts the transfer at `offset`.
// Returns 0, or -1 when the handle is not FTP or the login or transfer fails.
int kftp_reconnect(remote_file* fp);

#endif
