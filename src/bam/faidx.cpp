#include "bam/faidx.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bam/bam.h"
#include "bam/cmdopt.h"
#include "bam/knetfile.h"
#include "bam/razf.h"

namespace {

const int kReadChunk = 1 << 16;
const int kLineWidth = 60;
const int64_t kMaxIndexValue = 1LL << 48;

inline bool is_base(unsigned char c) { return (unsigned char)(c - 33) < 94; }
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

faidx* fai_new()
{
    auto* fai = new faidx;
    fai->reader = nullptr;
    fai->n = fai->m = 0;
    fai->name = nullptr;
    return fai;
}

// A sequence's name and entry, or NULL for an unknown name.
using fai_named = std::pair<const std::string, faidx_entry>;

const fai_named* fai_find(const faidx* fai, const std::string& name)
{
    auto it = fai->hash.find(name);
    return it == fai->hash.end() ? nullptr : &*it;
}

// The building pass. Line states: 1 just after a header, 0 every line so far has the first
// line's layout, 2 a line of another layout (the last one) was seen, 3 a line followed it.
class fai_builder {
public:
    explicit fai_builder(faidx* fai) : fai_(fai) {}

    // Takes the next chunk of the file; false after a message when the FASTA is malformed.
    bool feed(const unsigned char* p, size_t n)
    {
        const unsigned char* end = p + n;
        while (p < end) {
            switch (phase_) {
            case phase::line_start:
                if (*p == '>') {
                    if (len_ >= 0 && !insert()) return false;
                    name_.clear();
                    phase_ = phase::name;
                } else if (*p == '\n') {
                    if (!empty_line(pos_ + 1)) return false;
                } else if (len_ < 0 && *p != '\r') {
                    return not_fasta();  // known at its first byte: a BAM need not be read on
                } else {
                    phase_ = phase::line;
                    line_bytes_ = 1;
                    line_bases_ = is_base(*p);
                    cr_only_ = *p == '\r';
                }
                ++p;
                ++pos_;
                break;
            case phase::name: {
                const unsigned char* q = p;
                while (q < end && !is_space(*q)) ++q;
                name_.append((const char*)p, q - p);
                pos_ += q - p;
                p = q;
                if (p == end) break;
                phase_ = *p == '\n' ? phase::line_start : phase::header_rest;
                if (*p == '\n') header_done(pos_ + 1);
                ++p;
                ++pos_;
                break;
            }
            case phase::header_rest: {
                const void* nl = std::memchr(p, '\n', end - p);
                const unsigned char* q = nl ? (const unsigned char*)nl : end;
                pos_ += q - p;
                p = q;
                if (p == end) break;
                header_done(pos_ + 1);
                phase_ = phase::line_start;
                ++p;
                ++pos_;
                break;
            }
            case phase::line: {
                const void* nl = std::memchr(p, '\n', end - p);
                const unsigned char* q = nl ? (const unsigned char*)nl : end;
                if (q > p) cr_only_ = false;
                int64_t bases = 0;
                for (const unsigned char* r = p; r < q; ++r) bases += is_base(*r);
                line_bases_ += bases;
                line_bytes_ += q - p;
                pos_ += q - p;
                p = q;
                if (p == end) break;
                ++p;
                ++pos_;
                ++line_bytes_;
                phase_ = phase::line_start;
                if (!line_done()) return false;
                break;
            }
            }
        }
        return true;
    }

    // Set when feed or finish failed because the file is no FASTA at all (nothing printed).
    bool not_fasta_file() const { return not_fasta_; }
    // Set when feed or finish failed because an entry could not be stored (nothing printed).
    bool memory_short() const { return memory_short_; }

    // The end of the file; false after a message when the FASTA is malformed.
    bool finish()
    {
        switch (phase_) {
        case phase::name: std::fprintf(stderr, "[fai_build_core] the last entry has no sequence\n"); return false;
        case phase::header_rest: header_done(pos_); break;
        case phase::line:
            ++line_bytes_;  // as if the line break were there
            if (!line_done()) return false;
            break;
        case phase::line_start: break;
        }
        // A file without any header gives an empty index.
        return len_ < 0 || insert();
    }

private:
    enum class phase { line_start, name, header_rest, line };

    void header_done(int64_t after)
    {
        offset_ = (uint64_t)after;
        state_ = 1;
        len_ = 0;
    }

    bool insert()
    {
        if (fai_insert_index(fai_, name_.c_str(), len_, layout_bytes_, layout_bases_, offset_) == 0) return true;
        memory_short_ = true;
        return false;
    }

    bool inlined_empty()
    {
        std::fprintf(stderr, "[fai_build_core] inlined empty line is not allowed in sequence '%s'.\n", name_.c_str());
        return false;
    }

    // An empty line (a lone line break, LF or CR LF) ending at `after`.
    bool empty_line(int64_t after)
    {
        if (len_ < 0) return true;  // before the first header
        switch (state_) {
        case 1: offset_ = (uint64_t)after; return true;
        case 0:  // it ends the sequence's lines, like a last line of another layout
            state_ = 2;
            return true;
        case 2: return true;
        default: return inlined_empty();
        }
    }

    // Only empty lines may come before the first header.
    bool not_fasta()
    {
        not_fasta_ = true;
        return false;
    }

    bool different_length()
    {
        std::fprintf(stderr, "[fai_build_core] different line length in sequence '%s'.\n", name_.c_str());
        return false;
    }

    bool line_done()
    {
        if (cr_only_ && line_bytes_ == 2) return empty_line(pos_);
        if (len_ < 0) return not_fasta();
        if (state_ == 3) return inlined_empty();
        if (state_ == 2) state_ = 3;
        if (state_ == 3 && line_bases_ > 0) return different_length();
        // A last line longer than the layout's puts its bases past the ones the layout places in
        // it: fetches would read other bases.
        if (state_ == 0 && line_bases_ > layout_bases_) return different_length();
        len_ += line_bases_;
        if (state_ == 1) {
            layout_bytes_ = line_bytes_;
            layout_bases_ = line_bases_;
            state_ = 0;
        } else if (state_ == 0 && (line_bytes_ != layout_bytes_ || line_bases_ != layout_bases_)) {
            state_ = 2;
        }
        return true;
    }

    faidx* fai_;
    phase phase_ = phase::line_start;
    std::string name_;
    int64_t pos_ = 0;  // file offset of the next byte
    int64_t len_ = -1;
    int64_t layout_bytes_ = 0, layout_bases_ = 0;
    uint64_t offset_ = 0;
    int state_ = 1;
    int64_t line_bytes_ = 0, line_bases_ = 0;
    bool cr_only_ = false;
    bool not_fasta_ = false;
    bool memory_short_ = false;
};

// File offset of base p of sequence e, relative to its first base.
inline int64_t base_offset(const faidx_entry& e, int64_t p)
{
    return p / e.line_bases * e.line_bytes + p % e.line_bases;
}

// A buffer the caller releases with free(). Whole chromosomes are large: asking for huge pages
// saves most of the page faults of filling them.
char* alloc_bases(int64_t size)
{
    const int64_t huge = 1 << 21;
    if (size < 4 * huge) return (char*)std::malloc((size_t)size);
    size_t rounded = (size_t)((size + huge - 1) / huge * huge);
    void* p = std::aligned_alloc((size_t)huge, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return (char*)p;
}

// Without a known data size (gzip) the buffer grows with the data that arrives, at most by
// this much at a time, so that an index promising more than the file holds costs no more memory
// than the file.
const int64_t kUnsizedStep = 1 << 26;

char* short_file(const char* name, int64_t* len)
{
    std::fprintf(stderr,
                 "[fai_fetch] fail to read the bases of %s: the FASTA file is damaged or shorter than its index\n",
                 name);
    *len = FAI_ERR_READ;
    return nullptr;
}

char* no_memory(int64_t* len)
{
    *len = FAI_ERR_MEMORY;
    return nullptr;
}

char* stale_index(const char* name, int64_t* len)
{
    std::fprintf(stderr, "[fai_fetch] fail to read the bases of %s: the FASTA file does not match its index\n", name);
    *len = FAI_ERR_READ;
    return nullptr;
}

enum class placement { ok, moved, unreadable };

// Whether the sequence `name`, whose first base the index puts at `offset`, still begins right
// after its own header line: the byte before it ends a line and, past the empty lines that may
// follow a header, that line is ">name" alone or followed by white space. An edit before the
// sequence (a longer header, a sequence ahead of it grown or shrunk) moves its bases, and a
// region inside one line would otherwise read as bases from the wrong place. `unreadable`: the
// file ends (or fails) before `offset`.
placement header_before(razf_file* rz, const std::string& name, uint64_t offset, std::vector<char>& buf)
{
    const int64_t to = (int64_t)offset;
    // Most header lines are short: a first look covers the name and a short description.
    for (int64_t look = (int64_t)name.size() + 80;; look *= 2) {
        const int64_t from = std::max<int64_t>(0, to - look);
        const int64_t n = to - from;
        if (n == 0) return placement::moved;
        if (razf_seek(rz, from, SEEK_SET) != from) return placement::unreadable;
        buf.resize((size_t)n);
        int64_t got = 0;
        while (got < n) {
            const int r = razf_read(rz, buf.data() + got, (int)std::min<int64_t>(n - got, INT_MAX));
            if (r <= 0) break;
            got += r;
        }
        if (got < n) return placement::unreadable;
        if (buf[(size_t)n - 1] != '\n') return placement::moved;
        int64_t eol = n - 1;  // the line break that ends the line looked at
        for (;;) {
            int64_t k = eol - 1;
            while (k >= 0 && buf[(size_t)k] != '\n') --k;
            if (k < 0 && from > 0) break;  // the line starts before what was read: look further
            const char* line = buf.data() + k + 1;
            const int64_t line_len = eol - k - 1;
            if (line_len == 0 || (line_len == 1 && line[0] == '\r')) {
                if (k < 0) return placement::moved;  // only empty lines before the sequence
                eol = k;
                continue;
            }
            const int64_t nl = (int64_t)name.size();
            const bool header = line[0] == '>' && line_len > nl &&
                                std::memcmp(line + 1, name.data(), (size_t)nl) == 0 &&
                                (line_len == nl + 1 || is_space((unsigned char)line[nl + 1]));
            return header ? placement::ok : placement::moved;
        }
    }
}

// Reads `n` bases of `seq` from base `beg` on (0 <= beg, beg + n <= length); `name` is the
// region asked for, for messages. The sequence must still follow its own header line (checked
// once per sequence and index). The layout gives the byte span. A line break where the layout
// places a base, or a header (a '>' that starts a line), means that the file does not match its
// index: an index left from another version of the file would otherwise hand out header text
// and misplaced lines as bases. Bytes that are no bases (blanks inside lines) are passed over,
// and the read goes on beyond the span until n bases are kept. A file that ends (or fails)
// early, or does not match its index: NULL with *len FAI_ERR_READ; a buffer that cannot be had:
// NULL with *len FAI_ERR_MEMORY.
char* read_bases(faidx* fai, const fai_named& seq, const char* name, int64_t beg, int64_t n, int64_t* len)
{
    const faidx_entry& e = seq.second;
    *len = 0;
    if (n <= 0 || e.line_bases <= 0) {
        char* empty = (char*)std::calloc(1, 1);
        return empty ? empty : no_memory(len);
    }
    int64_t start = (int64_t)e.offset + base_offset(e, beg);
    int64_t span = base_offset(e, beg + n - 1) - base_offset(e, beg) + 1;
    int64_t u_size, c_size;
    const bool sized = razf_get_data_size(fai->reader, &u_size, &c_size) == 1;
    if (sized && start + span > u_size) return short_file(name, len);
    if (!fai->placed.count(e.offset)) {
        std::vector<char> look;
        switch (header_before(fai->reader, seq.first, e.offset, look)) {
        case placement::ok: fai->placed.insert(e.offset); break;
        case placement::moved: return stale_index(name, len);
        case placement::unreadable: return short_file(name, len);
        }
    }
    if (razf_seek(fai->reader, start, SEEK_SET) != start) return short_file(name, len);
    int64_t cap = sized ? span : std::min(span, kUnsizedStep);
    char* s = alloc_bases(cap + 1);
    if (s == nullptr) return no_memory(len);
    // Bytes are read behind the bases kept so far and moved down over the others in place.
    int64_t col = beg % e.line_bases;          // column of the next byte in its line of the layout
    unsigned char prev = col == 0 ? '\n' : 0;  // the byte before the next one, as far as it matters
    int64_t kept = 0;
    int64_t want = span;  // bytes still to read by the layout
    bool mismatch = false;
    while (kept < n && !mismatch) {
        if (want == 0) want = n - kept;  // blanks inside lines took room: read on
        if (cap == kept) {
            int64_t grown = sized ? kept + want : std::min(kept + want, cap + std::max(cap, kUnsizedStep));
            char* t = (char*)std::realloc(s, (size_t)grown + 1);
            if (t == nullptr) {
                std::free(s);
                return no_memory(len);
            }
            s = t;
            cap = grown;
        }
        const int64_t piece = std::min(want, cap - kept);
        const char* src = s + kept;
        int64_t got = 0;
        while (got < piece) {
            int r = razf_read(fai->reader, s + kept + got, (int)std::min<int64_t>(piece - got, INT_MAX));
            if (r <= 0) break;
            got += r;
        }
        for (int64_t i = 0; i < got && kept < n;) {
            // The bases of a line of the layout, then its line break: every byte is stored, only
            // bases advance, and a line break among the bases or a header is noted. Bytes after
            // the last base wanted are not looked at (a last line longer than the layout's is
            // read on into them).
            const bool bases = col < e.line_bases;
            const int64_t m = std::min((bases ? e.line_bases : e.line_bytes) - col, got - i);
            const int in_bases = bases ? 1 : 0;
            int64_t k = kept;
            bool bad = false;
            for (int64_t j = 0; j < m && k < n; ++j) {
                const unsigned char c = (unsigned char)src[i + j];
                bad |= ((c == '\n') & in_bases) | ((c == '>') & (prev == '\n'));
                prev = c;
                s[k] = (char)c;
                k += is_base(c);
            }
            mismatch |= bad;
            kept = k;
            i += m;
            col += m;
            if (col == e.line_bytes) col = 0;
        }
        want -= std::min(want, got);
        if (got < piece) break;
    }
    if (mismatch) {
        std::free(s);
        return stale_index(name, len);
    }
    if (kept < n || razf_failed(fai->reader)) {
        std::free(s);
        return short_file(name, len);
    }
    s[kept] = '\0';
    *len = kept;
    return s;
}

bool parse_int(const char*& p, int64_t* v)
{
    char* end;
    errno = 0;
    long long x = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    *v = x;
    p = end;
    return true;
}

}  // namespace

// The check of a downloaded ".fai": it must read as an index.
static int fai_file_is_index(const char* path, void* data)
{
    const char* url = static_cast<const char*>(data);
    FILE* fp = std::fopen(path, "rb");
    faidx* check = fp ? fai_read(fp, url) : nullptr;
    if (fp) std::fclose(fp);
    fai_destroy(check);
    return check != nullptr;
}

FILE* download_and_open(const char* url)
{
    const char* name = knet_url_basename(url);
    switch (knet_download(url, fai_file_is_index, const_cast<char*>(url))) {
    case KNET_DOWNLOAD_OK:
    case KNET_DOWNLOAD_EXISTS: return std::fopen(name, "rb");
    case KNET_DOWNLOAD_NO_NAME:
        std::fprintf(stderr, "[download_from_remote] no file name to save the remote file %s under\n", url);
        break;
    case KNET_DOWNLOAD_OPEN: std::fprintf(stderr, "[download_from_remote] fail to open remote file %s\n", url); break;
    case KNET_DOWNLOAD_CREATE:
        std::fprintf(stderr, "[download_from_remote] fail to create file in the working directory %s\n", name);
        break;
    default: std::fprintf(stderr, "[download_from_remote] fail to download remote file %s\n", url); break;
    }
    return nullptr;
}

int fai_insert_index(faidx* fai, const char* name, int64_t len, int64_t line_bytes, int64_t line_bases, uint64_t offset)
{
    if (fai->n == fai->m) {
        if (fai->m > INT32_MAX / 2) return -1;
        const int32_t m = fai->m ? fai->m * 2 : 16;
        auto* names = (char**)std::realloc(fai->name, sizeof(char*) * (size_t)m);
        if (names == nullptr) return -1;
        fai->name = names;
        fai->m = m;
    }
    char* copy = strdup(name);
    if (copy == nullptr) return -1;
    const faidx_entry entry{line_bytes, line_bases, len, offset};
    bool repeated;
    try {
        auto placed = fai->hash.emplace(name, entry);
        repeated = !placed.second;
        if (repeated) placed.first->second = entry;
    } catch (const std::bad_alloc&) {
        std::free(copy);
        return -1;
    }
    // Both sequences of a repeated name keep their row, and the later one's values become the
    // name's: every row of the name then describes the sequence a fetch of it reads.
    if (repeated)
        std::fprintf(stderr, "[fai_insert_index] sequence name '%s' is repeated; its last sequence is used\n", name);
    fai->name[fai->n++] = copy;
    return 0;
}

faidx* fai_build_core(razf_file* rz, const char* fn)
{
    faidx* fai = nullptr;
    bool ok = true, memory_short = false;
    try {
        fai = fai_new();
        fai_builder b(fai);
        std::vector<unsigned char> buf(kReadChunk);
        int n;
        while (ok && (n = razf_read(rz, buf.data(), kReadChunk)) > 0) ok = b.feed(buf.data(), (size_t)n);
        // A read that failed is not the end of the file: the index would silently lack the rest.
        if (ok && razf_failed(rz)) {
            std::fprintf(stderr, "[fai_build_core] fail to read the FASTA file: it is damaged or cut short\n");
            ok = false;
        }
        if (ok) ok = b.finish();
        if (b.not_fasta_file())
            std::fprintf(stderr, "[fai_build_core] %s%snot a FASTA file: its first line does not start with '>'.\n",
                         fn ? fn : "", fn ? " is " : "");
        memory_short = b.memory_short();
    } catch (const std::bad_alloc&) {
        ok = false;
        memory_short = true;
    }
    if (memory_short) std::fprintf(stderr, "[fai_build_core] out of memory.\n");
    if (!ok) {
        fai_destroy(fai);
        return nullptr;
    }
    return fai;
}

int fai_save(const faidx* fai, FILE* fp)
{
    for (int32_t i = 0; i < fai->n; ++i) {
        const faidx_entry& e = fai->hash.at(fai->name[i]);
        std::fprintf(fp, "%s\t%" PRId64 "\t%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\n", fai->name[i], e.seq_len, e.offset,
                     e.line_bases, e.line_bytes);
    }
    return std::ferror(fp) ? -1 : 0;
}

namespace {

// fai_read's pass over the lines: 0, -1 after its message, or FAI_ERR_MEMORY (nothing printed).
int read_index_lines(faidx* fai, FILE* fp, const char* fn)
{
    const char* gap = fn ? " " : "";
    if (!fn) fn = "";
    struct line_buffer {
        char* s = nullptr;
        size_t cap = 0;
        ~line_buffer() { std::free(s); }
    } line;
    int64_t line_no = 0;
    std::string name;
    for (;;) {
        errno = 0;
        const ssize_t got = getline(&line.s, &line.cap, fp);
        if (got < 0) break;
        ++line_no;
        if (got == 0 || line.s[0] == '\n') continue;
        const char* p = line.s;
        while (is_base((unsigned char)*p)) ++p;
        name.assign(line.s, p - line.s);
        int64_t len, offset, bases, bytes;
        bool ok = parse_int(p, &len) && parse_int(p, &offset) && parse_int(p, &bases) && parse_int(p, &bytes);
        ok = ok && len >= 0 && offset >= 0 && bases >= 0 && bytes >= bases && (bases > 0 || len == 0);
        // Far beyond any real file, and small enough that offset arithmetic cannot overflow: the
        // lines of a sequence times their bytes are bounded too, not only each value.
        ok = ok && len < kMaxIndexValue && offset < kMaxIndexValue && bytes < kMaxIndexValue;
        ok = ok && (len == 0 || (len - 1) / bases <= kMaxIndexValue / bytes);
        if (!ok) {
            std::fprintf(stderr, "[fai_read] invalid line %" PRId64 " in the FASTA index%s%s.\n", line_no, gap, fn);
            return -1;
        }
        if (fai_insert_index(fai, name.c_str(), len, bytes, bases, (uint64_t)offset) != 0) return FAI_ERR_MEMORY;
    }
    // getline ends alike at the end of the file, at a read error and when its line cannot grow:
    // only the first is the whole index, and an index short of lines reads them as absent.
    if (std::feof(fp) && !std::ferror(fp)) return 0;
    if (errno == ENOMEM && !std::ferror(fp)) return FAI_ERR_MEMORY;
    std::fprintf(stderr, "[fai_read] fail to read the FASTA index%s%s.\n", gap, fn);
    return -1;
}

}  // namespace

faidx* fai_read(FILE* fp, const char* fn)
{
    faidx* fai = nullptr;
    int r;
    try {
        fai = fai_new();
        r = read_index_lines(fai, fp, fn);
    } catch (const std::bad_alloc&) {
        r = FAI_ERR_MEMORY;
    }
    if (r == 0) return fai;
    if (r == FAI_ERR_MEMORY) std::fprintf(stderr, "[fai_read] out of memory.\n");
    fai_destroy(fai);
    return nullptr;
}

void fai_destroy(faidx* fai)
{
    if (fai == nullptr) return;
    for (int32_t i = 0; i < fai->n; ++i) std::free(fai->name[i]);
    std::free(fai->name);
    razf_close(fai->reader);
    delete fai;
}

namespace {

int build_index_file(const char* fn)
{
    const std::string idx = std::string(fn) + ".fai";
    // "<fn>.fai" can be a link to the FASTA itself.
    if (knet_output_is_input("fai_build", idx.c_str(), 1, &fn)) return -1;
    // A file that does not open is named once with its reason, not once more by the reader.
    razf_file* rz = knet_explain_input(fn) ? nullptr : razf_open(fn, "r");
    if (rz == nullptr) {
        std::fprintf(stderr, "[fai_build] fail to open the FASTA file %s\n", fn);
        return -1;
    }
    faidx* fai = fai_build_core(rz, fn);
    razf_close(rz);
    if (fai == nullptr) return -1;
    FILE* fp = std::fopen(idx.c_str(), "wb");
    if (fp == nullptr) {
        knet_explain_output(idx.c_str());
        std::fprintf(stderr, "[fai_build] fail to write FASTA index %s\n", idx.c_str());
        fai_destroy(fai);
        return -1;
    }
    int ret = fai_save(fai, fp), err = ret != 0 ? errno : 0;
    if (std::fclose(fp) != 0) {
        ret = -1;
        if (!err) err = errno;
    }
    fai_destroy(fai);
    if (ret != 0) {
        knet_explain_write(idx.c_str(), err);
        std::fprintf(stderr, "[fai_build] fail to write FASTA index %s\n", idx.c_str());
        std::remove(idx.c_str());
        return -1;
    }
    return 0;
}

char* index_path_built(const char* fn)
{
    std::string idx = std::string(fn) + ".fai";
    if (access(idx.c_str(), R_OK) != 0) {
        if (access(fn, R_OK) != 0) {
            std::fprintf(stderr, "[samfaipath] fail to read file %s.\n", fn);
        } else {
            if (bam_verbose >= 3) std::fprintf(stderr, "[samfaipath] build FASTA index...\n");
            if (fai_build(fn) != 0) {
                std::fprintf(stderr, "[samfaipath] fail to build FASTA index.\n");
                return nullptr;
            }
        }
    }
    return strdup(idx.c_str());
}

faidx* load_index(const char* fn)
{
    std::string idx = std::string(fn) + ".fai";
    FILE* fp;
    if (knet_is_remote(fn)) {
        fp = download_and_open(idx.c_str());
        if (fp == nullptr) {
            std::fprintf(stderr, "[fai_load] failed to open remote FASTA index %s\n", idx.c_str());
            return nullptr;
        }
    } else {
        fp = std::fopen(idx.c_str(), "rb");
        // A FASTA file that cannot be opened leaves nothing to build from: its name with the
        // reason says it all, where the builder would name it twice more.
        if (fp == nullptr && knet_explain_input(fn)) {
            std::fprintf(stderr, "[fai_load] fail to open FASTA index.\n");
            return nullptr;
        }
        if (fp == nullptr) {
            std::fprintf(stderr, "[fai_load] build FASTA index.\n");
            fai_build(fn);
            fp = std::fopen(idx.c_str(), "rb");
            if (fp == nullptr) {
                std::fprintf(stderr, "[fai_load] fail to open FASTA index.\n");
                return nullptr;
            }
        }
    }
    // An index made before its FASTA file was last written may point into other lines.
    if (knet_index_is_older(fileno(fp), fn))
        std::fprintf(stderr, "[fai_load] the index file %s is older than the data file %s.\n", idx.c_str(), fn);
    faidx* fai = fai_read(fp, fai_index_path(fn).c_str());
    std::fclose(fp);
    if (fai == nullptr) return nullptr;
    fai->reader = razf_open(fn, "rb");
    if (fai->reader == nullptr) {
        std::fprintf(stderr, "[fai_load] fail to open FASTA file.\n");
        fai_destroy(fai);
        return nullptr;
    }
    return fai;
}

}  // namespace

// The names these build are short, but a job's memory limit can leave none.
int fai_build(const char* fn)
{
    try {
        return build_index_file(fn);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[fai_build] out of memory.\n");
        return -1;
    }
}

char* samfaipath(const char* fn)
{
    if (fn == nullptr) return nullptr;
    try {
        return index_path_built(fn);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[samfaipath] out of memory.\n");
        return nullptr;
    }
}

faidx* fai_load(const char* fn)
{
    try {
        return load_index(fn);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[fai_load] out of memory.\n");
        return nullptr;
    }
}

std::string fai_index_path(const char* fn)
{
    const std::string idx = std::string(fn) + ".fai";
    return knet_is_remote(fn) ? std::string(knet_url_basename(idx.c_str())) : idx;
}

namespace {

// The sequence a region text names, with the interval text after its last ':' in *interval
// (empty for the whole sequence); NULL for an unknown name. White space is ignored; when the
// text after the last ':' is not an interval, or the name before it is unknown, the region text
// as given names the whole sequence.
const fai_named* resolve_region(const faidx* fai, const char* reg, std::string* interval)
{
    interval->clear();
    std::string text;
    for (const char* p = reg; *p; ++p) {
        if (!is_space((unsigned char)*p)) text += *p;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fai_find(fai, reg);
    std::string tail = text.substr(colon + 1);
    bool valid =
        tail.find_first_not_of("0123456789,-") == std::string::npos && std::count(tail.begin(), tail.end(), '-') <= 1;
    const fai_named* seq = fai_find(fai, valid ? text.substr(0, colon) : text);
    if (seq != nullptr && valid) *interval = tail;
    if (seq == nullptr) seq = fai_find(fai, reg);
    return seq;
}

// The bases of `interval` (1-based, inclusive, as in a region text) of `seq`; see fai_fetch.
char* fetch_interval(faidx* fai, const fai_named& seq, std::string& interval, const char* reg, int64_t* len)
{
    const faidx_entry& e = seq.second;
    int64_t beg = 0, end = e.seq_len;
    if (!interval.empty()) {
        interval.erase(std::remove(interval.begin(), interval.end(), ','), interval.end());
        const char* p = interval.c_str();
        beg = std::strtoll(p, nullptr, 10);
        if (beg > 0) --beg;
        size_t dash = interval.find('-');
        // "name:100-" means from 100 to the end, as "name:100" does.
        if (dash != std::string::npos && dash + 1 < interval.size()) end = std::strtoll(p + dash + 1, nullptr, 10);
    }
    end = std::min(end, e.seq_len);
    beg = std::max<int64_t>(0, std::min(beg, end));
    return read_bases(fai, seq, reg, beg, end - beg, len);
}

}  // namespace

char* fai_fetch(faidx* fai, const char* reg, int64_t* len)
{
    // The look-up's strings and the first fetch's look at the header allocate too: their
    // failure is memory as much as the bases' buffer is, never an unknown name.
    try {
        std::string interval;
        const fai_named* seq = resolve_region(fai, reg, &interval);
        if (seq == nullptr) {
            if (std::strchr(reg, ':') == nullptr)
                std::fprintf(stderr,
                             "[fai_fetch] Warning - Reference %s not found in FASTA file, returning empty sequence\n",
                             reg);
            *len = 0;
            return nullptr;
        }
        return fetch_interval(fai, *seq, interval, reg, len);
    } catch (const std::bad_alloc&) {
        return no_memory(len);
    }
}

char* faidx_fetch_seq(faidx* fai, const char* name, int64_t beg, int64_t end, int64_t* len)
{
    try {
        const fai_named* seq = fai_find(fai, name);
        if (seq == nullptr) return nullptr;
        const faidx_entry& e = seq->second;
        if (e.seq_len <= 0) return read_bases(fai, *seq, name, 0, 0, len);
        if (end < beg) beg = end;
        beg = std::min(std::max<int64_t>(beg, 0), e.seq_len - 1);
        end = std::min(std::max<int64_t>(end, 0), e.seq_len - 1);
        return read_bases(fai, *seq, name, beg, end - beg + 1, len);
    } catch (const std::bad_alloc&) {
        return no_memory(len);
    }
}

int faidx_fetch_nseq(const faidx* fai) { return fai->n; }

namespace {

int faidx_usage()
{
    std::fprintf(stderr, "Usage: faidx <in.fasta> [<reg> [...]]\n");
    return 1;
}

// Prints every region as ">reg" and its bases. Returns 0, 1 when a name matched no sequence
// (after the message; the others are printed), or the code of the fetch that failed
// (FAI_ERR_READ after its message, FAI_ERR_MEMORY), where the output stops.
int print_regions(faidx* fai, int n_regs, char* const* regs)
{
    std::vector<char> out;
    std::string interval;
    int ret = 0;
    for (int i = 0; i < n_regs; ++i) {
        // A name the file lacks is an error of the request, not an empty sequence: the other
        // regions are still printed, and the status tells that one was not.
        const fai_named* seq = resolve_region(fai, regs[i], &interval);
        if (seq == nullptr) {
            std::fprintf(stderr, "[faidx_main] no reference sequence matches the region '%s'\n", regs[i]);
            ret = 1;
            continue;
        }
        std::printf(">%s\n", regs[i]);
        int64_t len;
        char* s = fetch_interval(fai, *seq, interval, regs[i], &len);
        if (s == nullptr) return (int)len;
        // Lines of 60 bases, written in large pieces.
        const int64_t lines_per_piece = kReadChunk / (kLineWidth + 1);
        try {
            out.resize((size_t)lines_per_piece * (kLineWidth + 1));
        } catch (const std::bad_alloc&) {
            std::free(s);
            throw;
        }
        for (int64_t at = 0; at < len;) {
            char* w = out.data();
            for (int64_t k = 0; k < lines_per_piece && at < len; ++k) {
                int64_t n = std::min<int64_t>(kLineWidth, len - at);
                std::memcpy(w, s + at, (size_t)n);
                w += n;
                *w++ = '\n';
                at += n;
            }
            std::fwrite(out.data(), 1, (size_t)(w - out.data()), stdout);
        }
        std::free(s);
    }
    return ret;
}

}  // namespace

int faidx_main(int argc, char* argv[])
{
    if (cmdopt_operands(&argc, &argv) != 0) return faidx_usage();  // no options, operands from argv[1] on
    if (argc == 1) return faidx_usage();
    if (argc == 2) return fai_build(argv[1]) == 0 ? 0 : 1;
    // The sequences go to standard output: appended to the FASTA or its index, they would damage it.
    const std::string idx = fai_index_path(argv[1]);
    const char* const reads[] = {argv[1], idx.c_str()};
    if (knet_output_is_input("faidx_main", "-", 2, reads)) return 1;
    faidx* fai = fai_load(argv[1]);
    if (fai == nullptr) return 1;
    int ret;
    try {
        ret = print_regions(fai, argc - 2, argv + 2);
    } catch (const std::bad_alloc&) {
        ret = FAI_ERR_MEMORY;
    }
    fai_destroy(fai);
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    const int err = errno;
    if (ret == FAI_ERR_MEMORY) std::fprintf(stderr, "[faidx_main] out of memory\n");
    if (ret < 0) return 1;
    if (failed) {
        knet_explain_write("-", err);
        std::fprintf(stderr, "[faidx_main] fail to write the output\n");
        return 1;
    }
    return ret;
}
