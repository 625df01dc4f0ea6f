/*
 * Opens, reads, writes and closes alignment files through one samfile handle, choosing the BAM or
 * the text path from the bits in `type`, which also say which member of the union `x` is live.
 * samopen fills a zeroed handle through open_read or open_write, and every close, that of a failed
 * open included, goes through close_handle. Threads asked for with samthreads start at once for
 * output, but for BAM input they wait for the first read, which shows whether the file is read
 * whole or by regions. samthreads therefore has to come before the first read or write it is meant
 * to speed up.
 */
#include "bam/sam.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bam/bam_index.h"
#include "bam/bam_read_ahead.h"
#include "bam/ordered_batches.h"
#include "bam/sam_format_threads.h"

namespace {

bool is_stdio(const char* path) { return std::strcmp(path, "-") == 0; }

samfile* open_read(samfile* fp, const char* path, const char* mode, const char* list_path)
{
    if (std::strchr(mode, 'b')) {
        // The type bit is set before the stream is opened, so that after a failure close_handle
        // looks at the right member of the union.
        fp->type |= SAM_TYPE_BAM;
        fp->x.bam = bgzf_open_std(path, "r");
        if (!fp->x.bam) return nullptr;
        fp->header = bam_header_read(fp->x.bam);
        // Running out of memory fails the open. For other reasons a missing header still gives a
        // handle, with `header` NULL.
        if (!fp->header && (bgzf_errcode(fp->x.bam) & BGZF_ERR_MEMORY)) {
            errno = ENOMEM;
            return nullptr;
        }
        return fp;
    }
    fp->x.tamr = sam_open(path);
    if (!fp->x.tamr) return nullptr;
    fp->header = sam_header_read(fp->x.tamr);
    if (!fp->header && sam_header_read_no_memory(fp->x.tamr)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!fp->header) return fp;  // the reader has said why; callers check `header`
    if (fp->header->n_targets == 0) {
        if (list_path) {
            bam_header* listed = sam_header_read2(list_path);
            // On this return and the next, fp->header is still the input's own header, which
            // samopen releases through samclose. Just `listed` has to be freed here, since the
            // handle does not own it yet.
            if (!listed) return nullptr;
            // The list gives the targets; the text of the input's '@' lines is kept.
            bam_header* text_h = fp->header;
            if (text_h->l_text && bam_header_replace_text(listed, text_h->text, text_h->l_text) < 0) {
                bam_header_destroy(listed);
                return nullptr;
            }
            bam_header_destroy(text_h);
            fp->header = listed;
        }
        // Tested again because the header may now be the one from the list, and a list can be
        // empty too.
        if (fp->header->n_targets == 0 && bam_verbose >= 1)
            std::fprintf(stderr, "[samopen] no @SQ lines in the header.\n");
    } else if (bam_verbose >= 2) {
        std::fprintf(stderr, "[samopen] SAM header is present: %d sequences.\n", fp->header->n_targets);
    }
    return fp;
}

bool write_text_header(FILE* out, const bam_header* h)
{
    // A BAM header text may be padded with NULs: the text ends at the first one, and SAM text
    // holding a NUL would not read back.
    const size_t len = h->text ? strnlen(h->text, h->l_text) : 0;
    if (len) {
        if (std::fwrite(h->text, 1, len, out) != len) return false;
        if (h->text[len - 1] != '\n' && std::fputc('\n', out) == EOF) return false;
    }
    // Count the @SQ lines of the text through a scratch header holding a copy of it.
    bam_header* tmp = bam_header_init();
    if (!tmp || bam_header_replace_text(tmp, h->text, len) < 0) {
        bam_header_destroy(tmp);
        return false;
    }
    const int n_sq = sam_header_parse(tmp);
    bam_header_destroy(tmp);
    if (n_sq == SAM_HEADER_NO_MEMORY) {
        errno = ENOMEM;
        return false;
    }
    // A BAM header can hold targets that its text does not mention. The lines are then made from
    // the target arrays and follow the text; when the text has @SQ lines of its own, it is written
    // unchanged even if their number differs.
    if (n_sq == 0) {
        for (int32_t i = 0; i < h->n_targets; ++i)
            if (std::fprintf(out, "@SQ\tSN:%s\tLN:%u\n", h->target_name[i], h->target_len[i]) < 0) return false;
    } else if (n_sq != h->n_targets && bam_verbose >= 1) {
        std::fprintf(stderr, "[samopen] inconsistent number of target sequences. Output the text header.\n");
    }
    return true;
}

samfile* open_write(samfile* fp, const char* path, const char* mode, const bam_header* given)
{
    // Refused before the path is touched, so a missing header neither creates nor truncates a
    // file.
    if (!given) return nullptr;
    fp->header = bam_header_dup(given);
    if (!fp->header) return nullptr;
    if (std::strchr(mode, 'b')) {
        fp->type |= SAM_TYPE_BAM;
        // The mode for the stream is 'w' and at most one digit, the first in `mode`: "wb6" gives
        // "w6", "wb6u" gives "w0" and "wb" gives plain "w".
        char bmode[3] = {'w', 0, 0};
        if (std::strchr(mode, 'u')) {
            bmode[1] = '0';
        } else {
            for (const char* p = mode; *p; ++p)
                if (*p >= '0' && *p <= '9') {
                    bmode[1] = *p;
                    break;
                }
        }
        fp->x.bam = bgzf_open_std(path, bmode);
        if (!fp->x.bam) return nullptr;
        if (bam_header_write(fp->x.bam, fp->header) < 0) return nullptr;
        return fp;
    }
    fp->x.tamw = is_stdio(path) ? stdout : std::fopen(path, "w");
    if (!fp->x.tamw) return nullptr;
    // Before the first write, as setvbuf requires; without the buffer stdio's own is used.
    fp->wbuf = static_cast<char*>(std::malloc(SAM_WRITE_BUFFER));
    if (fp->wbuf && std::setvbuf(fp->x.tamw, fp->wbuf, _IOFBF, SAM_WRITE_BUFFER) != 0) {
        std::free(fp->wbuf);
        fp->wbuf = nullptr;
    }
    if (std::strchr(mode, 'X'))
        fp->type |= SAM_TYPE_STR_FLAG;
    else if (std::strchr(mode, 'x'))
        fp->type |= SAM_TYPE_HEX_FLAG;
    if (std::strchr(mode, 'h') && !write_text_header(fp->x.tamw, fp->header)) return nullptr;
    return fp;
}

}  // namespace

samfile* samopen(const char* path, const char* mode, const void* aux)
{
    if (!path || !mode) return nullptr;
    // The zeroed fields are what close_handle relies on: a handle given up halfway shows by its
    // NULL pointers what was never opened or allocated.
    samfile* fp = static_cast<samfile*>(std::calloc(1, sizeof(samfile)));
    if (!fp) {
        errno = ENOMEM;
        return nullptr;
    }
    samfile* r = nullptr;
    if (std::strchr(mode, 'r')) {
        fp->type |= SAM_TYPE_READ;
        r = open_read(fp, path, mode, static_cast<const char*>(aux));
    } else if (std::strchr(mode, 'w')) {
        r = open_write(fp, path, mode, static_cast<const bam_header*>(aux));
    }
    if (!r) {
        const int e = errno;  // the reason, which closing what was opened must not change
        samclose(fp);
        errno = e;
    }
    return r;
}

namespace {

// Releases everything the handle owns, going on after a failure so that nothing leaks. `complete`
// matters just for a BAM being written, where it decides whether the end-of-file block is added.
int close_handle(samfile* fp, bool complete)
{
    if (!fp) return 0;
    int ret = 0, err = fp->write_errno;  // the reason of the first write that failed wins
    auto failed = [&ret, &err] {
        ret = -1;
        if (!err) err = errno;
    };
    // The threads format with the header: they finish first.
    const int formatted = sam_format_threads_finish(fp->ft);
    if (formatted != 0) failed();
    fp->ft = nullptr;
    // The read-ahead works on x.bam, so it is stopped before that stream is closed below.
    bam_read_ahead_stop(fp->ra);
    fp->ra = nullptr;
    bam_header_destroy(fp->header);
    if (fp->type & SAM_TYPE_BAM) {
        const bool written = !(fp->type & SAM_TYPE_READ);
        if (fp->x.bam && (complete || !written ? bgzf_close(fp->x.bam) : bgzf_close_without_eof(fp->x.bam)) < 0)
            failed();
    } else if (fp->type & SAM_TYPE_READ) {
        sam_close(fp->x.tamr);
    } else if (fp->x.tamw) {
        // The stream's error flag does not say why a write failed, and errno may be stale by now,
        // so `err` is left alone: it holds the reason samwrite kept, or 0.
        if (std::ferror(fp->x.tamw)) ret = -1;
        if (std::fclose(fp->x.tamw) != 0) failed();
    }
    std::free(fp->wbuf);  // only after fclose, which flushes through it
    std::free(fp->line.s);
    std::free(fp);
    if (ret != 0) errno = err;
    // The formatting threads report a record that ran out of memory as -2 with errno 0, so
    // `formatted` is tested by itself and not just through ENOMEM.
    return formatted == -2 || (ret != 0 && err == ENOMEM) ? -2 : ret;
}

}  // namespace

int samclose(samfile* fp) { return close_handle(fp, true); }

int samclose_incomplete(samfile* fp) { return close_handle(fp, false); }

namespace {

bool is_bam_input(const samfile* fp)
{
    return fp && (fp->type & (SAM_TYPE_BAM | SAM_TYPE_READ)) == (SAM_TYPE_BAM | SAM_TYPE_READ);
}

// The threads samthreads gave a BAM input, started by its first read: for reading it whole
// (`whole`), or by regions.
void start_reading(samfile* fp, bool whole)
{
    // Clearing the count makes the start happen once. If no read-ahead could be had, `ra` stays
    // NULL and later calls read the stream directly.
    const int n = fp->read_threads;
    fp->read_threads = 0;
    if (whole)
        fp->ra = bam_read_ahead_for(fp->x.bam, n);
    else
        bgzf_read_threads(fp->x.bam, helper_threads(n));
}

}  // namespace

bam1* samread_next(samfile* fp, bam1* b, int* code)
{
    // When this yields no read-ahead, the call falls through to samread_try, which fills the
    // caller's `b`. With one, `b` is left untouched and the record returned belongs to the reader.
    if (is_bam_input(fp) && fp->read_threads > 1) start_reading(fp, true);
    if (fp && fp->ra) {
        bam1* r = bam_read_ahead_next(fp->ra, code);
        // The same result samread gives for this record, so callers can switch between the two:
        // 100 data bytes give 136.
        if (r) *code = 36 + r->data_len;
        return r;
    }
    *code = samread_try(fp, b);
    return *code >= 0 ? b : nullptr;
}

int samread(samfile* fp, bam1* b)
{
    if (!fp || !(fp->type & SAM_TYPE_READ)) return -1;
    if (fp->type & SAM_TYPE_BAM) {
        if (fp->read_threads > 1) start_reading(fp, true);
        if (fp->ra) {
            int code = 0;
            const bam1* r = bam_read_ahead_next(fp->ra, &code);
            if (!r) return code;
            // The record read ahead is only lent until the next read, so it is copied into the
            // caller's `b`.
            return bam_copy1(b, r) ? 36 + r->data_len : BAM_READ_NO_MEMORY;
        }
        return bam_read1(fp->x.bam, b);
    }
    return sam_read1(fp->x.tamr, fp->header, b);
}

int samread_try(samfile* fp, bam1* b)
{
    if (!fp || !(fp->type & SAM_TYPE_READ)) return -1;
    if (fp->type & SAM_TYPE_BAM) return samread(fp, b);
    return sam_read1_try(fp->x.tamr, fp->header, b);
}

const char* samerror(const samfile* fp)
{
    if (!fp || (fp->type & (SAM_TYPE_BAM | SAM_TYPE_READ)) != SAM_TYPE_READ) return "";
    return sam_error_text(fp->x.tamr);
}

int samread_iter(samfile* fp, bam_iter* iter, bam1* b)
{
    // Once records are read ahead, the stream's position is no longer that of the last record
    // handed out, so a region read cannot be mixed in and is refused.
    if (!is_bam_input(fp) || fp->ra) return -1;
    if (fp->read_threads > 1) start_reading(fp, false);
    return bam_iter_read(fp->x.bam, iter, b);
}

int samread_seek_refused(const samfile* fp)
{
    return is_bam_input(fp) && (fp->x.bam->errcode & BGZF_ERR_SEEK_BACK) ? 1 : 0;
}

int samwrite(samfile* fp, const bam1* b)
{
    if (!fp || (fp->type & SAM_TYPE_READ)) return -1;
    if (fp->type & SAM_TYPE_BAM) {
        const int r = bam_write1(fp->x.bam, b);
        return r < 0 && errno == ENOMEM ? -2 : r;
    }
    if (fp->ft) {
        const int r = sam_format_threads_put(fp->ft, b);
        return r == 0 ? 36 + b->data_len : r;
    }
    // Resetting the length keeps the allocated buffer, so a line needs new memory just when it is
    // longer than those before it.
    fp->line.l = 0;
    // Bits 2 and 3 of `type` are the flag style: SAM_TYPE_HEX_FLAG, 4, shifts to 1,
    // SAM_TYPE_STR_FLAG, 8, to 2, and neither bit gives 0.
    if (bam_format1_append(fp->header, b, (fp->type >> 2) & 3, &fp->line) < 0 || kappend_char('\n', &fp->line) < 0)
        return -2;
    if (std::fwrite(fp->line.s, 1, fp->line.l, fp->x.tamw) != fp->line.l) {
        // Later failures must not replace the first reason, which close_handle puts back into
        // errno.
        if (!fp->write_errno) fp->write_errno = errno;
        return -1;
    }
    return (int)fp->line.l;
}

int samthreads(samfile* fp, int n_threads)
{
    if (!fp) return -1;
    if (n_threads < 2) return 0;
    if (fp->type & SAM_TYPE_READ) {
        // Only noted here: start_reading picks the kind of threads once the first read shows how
        // the file is used.
        if (fp->type & SAM_TYPE_BAM) fp->read_threads = n_threads;
    } else if (fp->type & SAM_TYPE_BAM) {
        bgzf_mt(fp->x.bam, n_threads, BGZF_MT_SUB_BLOCKS);
    } else if (!fp->ft && fp->x.tamw) {
        // The thread that hands the records over makes no lines: one thread fewer makes them.
        fp->ft = sam_format_threads_start(fp->header, (fp->type >> 2) & 3, fp->x.tamw, helper_threads(n_threads));
    }
    return 0;
}
