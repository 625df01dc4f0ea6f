#ifndef BAM_RAZF_H
#define BAM_RAZF_H

// Random-access reading of plain, gzip and RAZF files through one handle, and a RAZF writer.
//
// A RAZF file is a single gzip member whose deflate stream is cut by a full flush after every
// RAZF_BLOCK_SIZE uncompressed bytes; after the gzip trailer it carries the compressed offset of
// every flush point, so that any uncompressed offset is reached by inflating at most one block.
// Its gzip header has the 7-byte extra field "RAZF", version 1, and the block size as a
// big-endian 16-bit number. Trailer, all big-endian:
//   int32 n; int64 bin[(n >> 17) + 1]; uint32 cell[n]; int64 data_size; int64 data_end
// where entry k = bin[k >> 17] + cell[k] is the compressed offset just after the flush that ends
// uncompressed block k, and data_end is the offset at which n begins.
//
// Plain files and gzip files (several members, as concatenated gzip or BGZF, are read one after
// the other) are read and sought through the same calls. Positions are uncompressed offsets.
// Input goes through the remote-file layer, so a path may also be an ftp:// or http:// URL.
//
// A handle serves one thread at a time; distinct handles are independent.

#include <cstdint>

enum {
    RAZF_BLOCK_SIZE = 32768,
    RAZF_BIN_SIZE = 131072,  // index entries per bin offset
    RAZF_BUFFER_SIZE = 4096,
};

enum {
    RAZF_SRC_RAZF = 1,
    RAZF_SRC_PLAIN = 2,
    RAZF_SRC_GZIP = 3,
};

struct razf_file;

// Opens `path` (a local path or URL) for reading when `mode` contains 'r': the kind is found
// from the first bytes (RAZF, gzip or plain) and the block index of a RAZF file is loaded.
// A RAZF trailer that does not fit the file is ignored: the file is then read forward like
// gzip. With a mode containing 'w' (and no 'r') creates or truncates the local file `path`
// (permissions 0666 before the umask) and returns a RAZF writer. Returns NULL when the file
// cannot be opened ("[_razf_open] fail to open <path>" for reading) or the mode has neither
// letter. The caller owns the handle and releases it with razf_close.
razf_file* razf_open(const char* path, const char* mode);

// As razf_open for reading, without loading the block index: backward seeks restart from the
// start of the data. Returns NULL for a writing mode.
razf_file* razf_open2(const char* path, const char* mode);

// Writing mode 'w': a RAZF writer on the open descriptor `fd`, which the handle then owns and
// closes. Reading is not offered on descriptors: prints "[razf_dopen] implement me" and returns
// NULL. razf_dopen2 always prints "[razf_dopen2] implement me" and returns NULL.
razf_file* razf_dopen(int fd, const char* mode);
razf_file* razf_dopen2(int fd, const char* mode);

// The kind of a reading handle: RAZF_SRC_RAZF, RAZF_SRC_PLAIN or RAZF_SRC_GZIP.
int razf_source_kind(const razf_file* rz);

// Copies up to `size` uncompressed bytes to `data`. Returns the bytes delivered: fewer than
// `size` only at the end of the data, after a corrupt stream ("[_razf_read] inflate error ...")
// or after a read error of the source; -1 on a writer.
int razf_read(razf_file* rz, void* data, int size);

// 1 when reading stopped at a failure rather than at the end of the data: corrupt or cut
// compressed data (a gzip member cut anywhere, its 8-byte trailer included), or a source that
// could not be read (a directory, an I/O error). 0 otherwise, and for a writer. A seek that
// restarts reading clears it.
int razf_failed(const razf_file* rz);

// Advances like razf_read without copying.
void razf_skip(razf_file* rz, int size);

// Moves to an uncompressed offset (whence SEEK_SET, SEEK_CUR or SEEK_END; SEEK_END is relative to
// the size given by a RAZF trailer, or to the file size for plain files) and returns the position
// reached; razf_seek(rz, 0, SEEK_CUR) is the current position. RAZF with an index restarts
// inflation at the block holding the target; gzip and RAZF without an index skip forward,
// restarting from the start of the data for a backward move. A target that is negative, beyond a
// known RAZF data size, or not reachable because the source cannot be sought leaves the position
// unchanged. Beyond the end of a gzip file the position is where its data ends.
int64_t razf_seek(razf_file* rz, int64_t pos, int whence);

// Virtual positions: (compressed start of the current block << 16) | bytes read in that block.
// razf_seek2 accepts only SEEK_SET and returns the block offset reached or -1; razf_jump moves to
// the block starting at compressed offset `block_start` (0 means the first block) and `offset`
// bytes into it, and returns the bytes read in the block, or -1 when the handle is not an indexed
// RAZF reader or `block_start` is not a block start it knows.
int64_t razf_tell2(const razf_file* rz);
int64_t razf_seek2(razf_file* rz, uint64_t voffset, int whence);
int razf_jump(razf_file* rz, int64_t block_start, int offset);

// Reading handles only. RAZF with a usable trailer: *u_size = data size, *c_size = data end;
// plain files: the file size in both. Returns 1 when the sizes were given, else 0.
int razf_get_data_size(razf_file* rz, int64_t* u_size, int64_t* c_size);

// Writer: compresses `size` bytes of `data`. Returns `size`, or -1 after a failed write (the
// writer then stays failed).
int razf_write(razf_file* rz, const void* data, int size);

// Releases the handle (NULL allowed) and closes its file. A writer first finishes the deflate
// stream and appends the trailer. Returns 0, or -1 when a writer could not write everything.
int razf_close(razf_file* rz);

#endif
