#include "bam/knetfile.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// perror with errno left as it was: the C library may set errno while it writes the message
// (glibc's perror reports EINVAL when it cannot reopen standard error for update), and a caller
// that reports the failure again must see the error that happened.
void report_errno(const char* step)
{
    const int e = errno;
    perror(step);
    errno = e;
}

// The anonymous-login convention asks for some mail-like text as the password.
const char kAnonymousPassword[] = "qzvw@";

char* dup_text(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A URL or proxy setting goes verbatim into FTP commands and HTTP request lines, so a blank, a
// CR/LF or any other control byte could smuggle in a command or a header.
bool has_unsafe_bytes(const char* s)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f) return true;
    return false;
}

// Why the last knet_open of a URL on this thread could not start its transfer, when something
// more exact than the generic reason is known: the HTTP status that refused it, or the failing
// system call's error. errno cannot carry it: a refusal by the server is no system error, and
// what errno holds after one is left over from the connect. A plain array: a thread-local with a
// destructor registers it on first touch, which can itself fail when memory is short.
thread_local char open_failure[96];

void set_open_failure(const char* why) { std::snprintf(open_failure, sizeof open_failure, "%s", why); }

// The standard phrase of an HTTP status that refuses a transfer, or NULL.
const char* http_phrase(int code)
{
    switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
    }
}

remote_file* new_handle(int kind)
{
    remote_file* fp = static_cast<remote_file*>(std::calloc(1, sizeof(remote_file)));
    if (!fp) return nullptr;
    fp->kind = kind;
    fp->data_fd = -1;
    fp->control_fd = -1;
    fp->end_offset = -1;
    return fp;
}

void close_fd(int32_t* fd)
{
    if (*fd != -1) ::close(*fd);
    *fd = -1;
}

// Waits until `fd` is readable (is_read) or writable. Returns 1 when it is, 0 on the timeout,
// -1 on a select error (reported with the prefix "select").
int wait_fd(int fd, bool is_read)
{
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        struct timeval tv;
        tv.tv_sec = KNET_TIMEOUT_SECONDS;
        tv.tv_usec = 0;
        int r = is_read ? select(fd + 1, &fds, nullptr, nullptr, &tv) : select(fd + 1, nullptr, &fds, nullptr, &tv);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) report_errno("select");
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

// Connects one socket to one resolved address, waiting at most the time limit.
int connect_one(const struct addrinfo* ai, const char** failed_step)
{
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd == -1) {
        *failed_step = "socket";
        return -1;
    }
    int on = 1;
    struct linger lng = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lng, sizeof lng) == -1) {
        *failed_step = "setsockopt";
        ::close(fd);
        return -1;
    }
    // A non-blocking connect bounded by the time limit: an unreachable host must not hang the
    // caller for the system's own connect timeout.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r == -1 && errno == EINPROGRESS) {
        if (wait_fd(fd, false) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0)
                r = 0;
            else
                errno = err;
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (r == -1) {
        *failed_step = "connect";
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, flags);
    return fd;
}

// Resolves host:port and connects to the first address that accepts. Returns the socket, or -1
// after reporting the failing step.
int socket_connect(const char* host, const char* port)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = getaddrinfo(host, port, &hints, &res);
    if (gai != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(gai));
        set_open_failure(gai_strerror(gai));
        return -1;
    }
    const char* failed_step = "connect";
    int fd = -1;
    int saved_errno = 0;
    for (struct addrinfo* ai = res; ai && fd == -1; ai = ai->ai_next) {
        fd = connect_one(ai, &failed_step);
        if (fd == -1) saved_errno = errno;
    }
    freeaddrinfo(res);
    if (fd == -1) {
        set_open_failure(std::strerror(saved_errno));
        errno = saved_errno;
        report_errno(failed_step);
    }
    return fd;
}

// Sends all `len` bytes on a socket. A peer that has hung up makes this fail with EPIPE instead
// of raising SIGPIPE, which would end the whole program. Returns 0, or -1.
int send_all(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads up to len bytes from a socket, waiting at most the time limit for each piece. Returns
// the bytes read (fewer only when the peer closed the connection), or -1 on a timeout or a
// socket error.
int64_t my_netread(int fd, void* buf, int64_t len)
{
    char* p = static_cast<char*>(buf);
    int64_t got = 0;
    while (got < len) {
        int w = wait_fd(fd, true);
        if (w == 0) {
            std::fprintf(stderr, "[my_netread] timeout while waiting for data.\n");
            return -1;
        }
        if (w < 0) return -1;
        ssize_t n = ::read(fd, p + got, static_cast<size_t>(len - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report_errno("read");
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Reads and drops `n` bytes of a data connection. Returns the bytes dropped, or -1.
int64_t discard_bytes(int fd, int64_t n)
{
    static const int64_t kPiece = 65536;
    std::string buf(kPiece, '\0');
    int64_t done = 0;
    while (done < n) {
        int64_t want = n - done < kPiece ? n - done : kPiece;
        int64_t r = my_netread(fd, &buf[0], want);
        if (r < 0) return -1;
        done += r;
        if (r < want) break;  // the connection delivers no more data
    }
    return done;
}

// Splits "host[:port]" into its parts; the port defaults to `default_port`.
void split_host_port(const std::string& hostport, const char* default_port, std::string* host, std::string* port)
{
    size_t colon = hostport.find(':');
    *host = hostport.substr(0, colon);
    *port = colon == std::string::npos ? std::string() : hostport.substr(colon + 1);
    if (port->empty()) *port = default_port;
}

// ---------------------------------------------------------------------------------------------
// FTP

// Reads one reply from the control connection into fp->response (multi-line replies are read to
// their last line). Returns the reply code, 0 on a timeout or select error, -1 when nothing came.
// A reply that did not come leaves the response empty, never the previous reply.
int kftp_get_response(remote_file* fp)
{
    if (!fp->response) {
        fp->response_capacity = 256;
        fp->response = static_cast<char*>(std::malloc(fp->response_capacity));
        if (!fp->response) return -1;
    }
    fp->response[0] = '\0';
    if (wait_fd(fp->control_fd, true) <= 0) return 0;
    int n = 0;           // bytes in response
    int line_start = 0;  // start of the current line
    // Every byte but the first, which the wait above announced, is waited for: a server that
    // stops halfway through a reply, even between the lines of a multi-line one, must time out
    // rather than block the read forever.
    bool announced = true;
    for (;;) {
        if (!announced && wait_fd(fp->control_fd, true) <= 0) break;
        announced = false;
        char c;
        ssize_t r = ::read(fp->control_fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (n + 2 >= fp->response_capacity) {
            char* grown = static_cast<char*>(std::realloc(fp->response, fp->response_capacity * 2));
            if (!grown) break;
            fp->response = grown;
            fp->response_capacity *= 2;
        }
        fp->response[n++] = c;
        if (c == '\n') {
            const char* line = fp->response + line_start;
            int line_len = n - line_start;
            if (line_len > 3 && std::isdigit((unsigned char)line[0]) && std::isdigit((unsigned char)line[1]) &&
                std::isdigit((unsigned char)line[2]) && line[3] != '-') {
                // the reply is complete: keep only its last line
                std::memmove(fp->response, line, line_len);
                n = line_len;
                break;
            }
            n = line_start = 0;  // a continuation line of a multi-line reply
        }
    }
    if (n == 0) {
        fp->response[0] = '\0';
        return -1;
    }
    n = n >= 2 ? n - 2 : 0;  // the final carriage return and line break
    fp->response[n] = '\0';
    return std::strtol(fp->response, nullptr, 10);
}

// Sends one command on the control connection and, when is_get, reads its reply.
// Returns the reply code (0 when nothing could be sent or read in time), or -1.
int kftp_send_cmd(remote_file* fp, const char* cmd, bool is_get)
{
    if (fp->response) fp->response[0] = '\0';  // no reply yet to this command
    int w = wait_fd(fp->control_fd, false);
    if (w <= 0) return 0;
    size_t len = std::strlen(cmd);
    if (send_all(fp->control_fd, cmd, len) != 0) return -1;
    return is_get ? kftp_get_response(fp) : 0;
}

remote_file* kftp_parse_url(const char* url, const char* mode)
{
    const char* start = url + 6;  // after "ftp://"
    const char* slash = std::strchr(start, '/');
    if (!slash) return nullptr;
    remote_file* fp = new_handle(KNET_FTP);
    if (!fp) return nullptr;
    std::string host, port;
    split_host_port(std::string(start, slash), "21", &host, &port);
    fp->host = dup_text(host);
    fp->port = dup_text(port);
    fp->keep_control = std::strchr(mode, 'c') ? 1 : 0;
    fp->retrieve_cmd = dup_text(std::string("RETR ") + slash + "\r\n");
    fp->size_cmd = dup_text(std::string("SIZE ") + slash + "\r\n");
    return fp;
}

int kftp_connect(remote_file* fp)
{
    fp->control_fd = socket_connect(fp->host, fp->port);
    if (fp->control_fd == -1) return -1;
    // The greeting's code is not examined, but a server that sends none within the time limit
    // is not talking: logging in would only queue up one timeout per command.
    kftp_get_response(fp);
    if (!fp->response || fp->response[0] == '\0') {
        std::fprintf(stderr, "[kftp_connect] no greeting from the server.\n");
        close_fd(&fp->control_fd);
        return -1;
    }
    kftp_send_cmd(fp, "USER anonymous\r\n", true);
    std::string pass = std::string("PASS ") + kAnonymousPassword + "\r\n";
    kftp_send_cmd(fp, pass.c_str(), true);
    kftp_send_cmd(fp, "TYPE I\r\n", true);
    return 0;
}

// Connects the data connection. The address in a PASV reply is the server's say-so; connecting
// to it would let a hostile server aim us at any host, so only its port is used, with the
// address the control connection already reaches.
int kftp_pasv_connect(remote_file* fp)
{
    if (fp->passive_port == 0) {
        std::fprintf(stderr, "[kftp_pasv_connect] kftp_pasv_prep() is not called before hand.\n");
        return -1;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    char host[NI_MAXHOST];
    if (getpeername(fp->control_fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == -1 ||
        getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
            0) {
        report_errno("getpeername");
        return -1;
    }
    std::string port = std::to_string(fp->passive_port);
    fp->data_fd = socket_connect(host, port.c_str());
    return fp->data_fd == -1 ? -1 : 0;
}

int kftp_connect_file(remote_file* fp)
{
    if (fp->data_fd != -1) {
        close_fd(&fp->data_fd);
        if (fp->keep_control) kftp_get_response(fp);  // the end of the old transfer
    }
    fp->ready = 0;
    fp->end_offset = -1;
    kftp_send_cmd(fp, "PASV\r\n", true);
    const char* paren = fp->response ? std::strchr(fp->response, '(') : nullptr;
    int v[6];
    if (paren && std::sscanf(paren + 1, "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6 &&
        v[4] >= 0 && v[4] < 256 && v[5] >= 0 && v[5] < 256) {
        for (int i = 0; i < 4; ++i) fp->passive_ip[i] = v[i];
        fp->passive_port = v[4] * 256 + v[5];
    }
    kftp_send_cmd(fp, fp->size_cmd, true);
    long long size = 0;
    if (!fp->response || std::sscanf(fp->response, "%*d %lld", &size) != 1) {
        std::fprintf(stderr, "[kftp_connect_file] %s\n", fp->response ? fp->response : "");
        return -1;
    }
    fp->file_size = size;
    char rest[64];
    std::snprintf(rest, sizeof rest, "REST %lld\r\n", static_cast<long long>(fp->offset));
    int rest_code = kftp_send_cmd(fp, rest, true);
    // A server that refuses REST sends the file from its start; the bytes before the offset are
    // then read and dropped, exactly as for an HTTP server that ignores Range.
    int64_t to_discard = fp->offset > 0 && rest_code != 350 ? fp->offset : 0;
    kftp_send_cmd(fp, fp->retrieve_cmd, false);
    kftp_pasv_connect(fp);
    int code = kftp_get_response(fp);
    if (code != 150 || fp->data_fd == -1) {
        std::fprintf(stderr, "[kftp_connect_file] %s\n", fp->response ? fp->response : "");
        close_fd(&fp->data_fd);
        return -1;
    }
    if (to_discard > 0) {
        int64_t dropped = discard_bytes(fp->data_fd, to_discard);
        if (dropped < 0 || (dropped < to_discard && dropped < fp->file_size)) {
            std::fprintf(stderr, "[kftp_connect_file] the transfer ended before the requested offset.\n");
            close_fd(&fp->data_fd);
            return -1;
        }
    }
    fp->end_offset = fp->file_size;
    fp->ready = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// HTTP

remote_file* khttp_parse_url(const char* url)
{
    const char* start = url + 7;  // after "http://"
    const char* slash = std::strchr(start, '/');
    std::string hostport = slash ? std::string(start, slash) : std::string(start);
    std::string url_host, url_port;
    split_host_port(hostport, "80", &url_host, &url_port);

    const char* proxy = std::getenv("http_proxy");
    if (proxy && *proxy && has_unsafe_bytes(proxy)) {
        std::fprintf(stderr, "[khttp_parse_url] http_proxy holds blanks or control characters; refused.\n");
        return nullptr;
    }
    remote_file* fp = new_handle(KNET_HTTP);
    if (!fp) return nullptr;
    fp->http_host = dup_text(url_host);
    if (proxy && *proxy) {
        std::string p = proxy;
        if (p.compare(0, 7, "http://") == 0) p.erase(0, 7);
        size_t end = p.find('/');  // "http://proxy:3128/" names the same proxy
        if (end != std::string::npos) p.erase(end);
        std::string host, port;
        split_host_port(p, "80", &host, &port);
        fp->host = dup_text(host);
        fp->port = dup_text(port);
        fp->request_path = dup_text(url);
    } else {
        fp->host = dup_text(url_host);
        fp->port = dup_text(url_port);
        fp->request_path = dup_text(slash ? slash : "/");
    }
    return fp;
}

// Finds the value of header `name` (case-insensitive) in an HTTP reply header, or NULL.
const char* http_header_value(const std::string& header, const char* name)
{
    size_t name_len = std::strlen(name);
    for (size_t pos = header.find("\r\n"); pos != std::string::npos; pos = header.find("\r\n", pos + 2)) {
        const char* line = header.c_str() + pos + 2;
        if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
            const char* v = line + name_len + 1;
            while (*v == ' ' || *v == '\t') ++v;
            return v;
        }
    }
    return nullptr;
}

int khttp_fail(remote_file* fp)
{
    close_fd(&fp->data_fd);
    return -1;
}

int khttp_connect_file(remote_file* fp)
{
    static const size_t kMaxHeader = 65536;
    close_fd(&fp->data_fd);
    fp->ready = 0;
    fp->end_offset = -1;
    fp->data_fd = socket_connect(fp->host, fp->port);
    if (fp->data_fd == -1) return -1;
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%lld-\r\n", static_cast<long long>(fp->offset));
    std::string req =
        std::string("GET ") + fp->request_path + " HTTP/1.0\r\nHost: " + fp->http_host + "\r\n" + range + "\r\n";
    if (wait_fd(fp->data_fd, false) != 1 || send_all(fp->data_fd, req.data(), req.size()) != 0) return khttp_fail(fp);

    std::string header;
    for (;;) {
        if (header.size() >= kMaxHeader) {
            std::fprintf(stderr, "[khttp_connect_file] reply header longer than %zu bytes; refused.\n", kMaxHeader);
            return khttp_fail(fp);
        }
        char c;
        int64_t r = my_netread(fp->data_fd, &c, 1);
        if (r < 0) return khttp_fail(fp);
        if (r == 0) break;
        header.push_back(c);
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    if (header.size() <= 13) return khttp_fail(fp);
    int code = std::atoi(header.c_str() + 9);
    const char* length_text = http_header_value(header, "Content-Length");
    long long body_length = length_text ? std::atoll(length_text) : -1;
    if (code == 206) {
        // A server that answers with another range than the one asked for would hand us the
        // wrong bytes at the right offset.
        const char* range_text = http_header_value(header, "Content-Range");
        long long first = -1;
        if (range_text && std::sscanf(range_text, "bytes %lld-", &first) == 1 && first != fp->offset) {
            std::fprintf(stderr, "[khttp_connect_file] the server sent bytes from %lld instead of %lld.\n", first,
                         static_cast<long long>(fp->offset));
            return khttp_fail(fp);
        }
        if (body_length >= 0) fp->end_offset = fp->offset + body_length;
    } else if (code == 200) {
        if (body_length >= 0) fp->end_offset = body_length;
        if (fp->offset > 0) {
            int64_t dropped = discard_bytes(fp->data_fd, fp->offset);
            if (dropped < 0) return khttp_fail(fp);
            if (dropped < fp->offset && fp->end_offset > dropped) {
                std::fprintf(stderr, "[khttp_connect_file] the transfer ended before the requested offset.\n");
                return khttp_fail(fp);
            }
        }
    } else if (code == 416 && fp->offset > 0) {
        // a range that starts at or after the end: there is no data, as when reading a local
        // file past its end
        close_fd(&fp->data_fd);
        fp->ready = 1;
        return 0;
    } else {
        std::fprintf(stderr, "[khttp_connect_file] fail to open file (HTTP code: %d).\n", code);
        const char* phrase = http_phrase(code);
        std::snprintf(open_failure, sizeof open_failure, "HTTP %d%s%s", code, phrase ? " " : "", phrase ? phrase : "");
        return khttp_fail(fp);
    }
    fp->ready = 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Local files: reads go through a read-ahead buffer, because the BGZF reader asks for a block
// header and then its body, two small reads per block.

ssize_t read_retrying(int fd, void* buf, size_t n)
{
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads up to `len` bytes; with `some`, returns once it has any (those buffered, or what one
// read of the descriptor gives), so that a pipe is not waited on for more than was written.
int64_t local_read(remote_file* fp, uint8_t* out, int64_t len, bool some = false)
{
    if (fp->data_fd == -1) return 0;
    if (!fp->local_buf) fp->local_buf = static_cast<uint8_t*>(std::malloc(KNET_LOCAL_BUFFER));
    int64_t got = 0;
    while (got < len && !(some && got > 0)) {
        if (fp->local_begin < fp->local_end) {
            int64_t take = std::min<int64_t>(len - got, fp->local_end - fp->local_begin);
            std::memcpy(out + got, fp->local_buf + fp->local_begin, static_cast<size_t>(take));
            fp->local_begin += static_cast<int32_t>(take);
            got += take;
            continue;
        }
        ssize_t n;
        if (len - got >= KNET_LOCAL_BUFFER || !fp->local_buf) {
            // large reads go straight to the caller; the buffer then no longer borders `offset`
            fp->local_begin = fp->local_end = 0;
            n = read_retrying(fp->data_fd, out + got, static_cast<size_t>(len - got));
            if (n > 0) got += n;
        } else {
            n = read_retrying(fp->data_fd, fp->local_buf, KNET_LOCAL_BUFFER);
            fp->local_begin = 0;
            fp->local_end = n > 0 ? static_cast<int32_t>(n) : 0;
        }
        if (n < 0) return -1;
        if (n == 0) break;
    }
    fp->offset += got;
    return got;
}

int local_seek(remote_file* fp, int64_t offset, int whence)
{
    if (whence == SEEK_SET || whence == SEEK_CUR) {
        int64_t target = whence == SEEK_CUR ? fp->offset + offset : offset;
        // within the bytes already read ahead (or read just before them): no system call
        if (target >= fp->offset - fp->local_begin && target <= fp->offset + (fp->local_end - fp->local_begin)) {
            fp->local_begin += static_cast<int32_t>(target - fp->offset);
            fp->offset = target;
            return 0;
        }
        offset = target;
        whence = SEEK_SET;
    }
    off_t r = lseek(fp->data_fd, static_cast<off_t>(offset), whence);
    if (r == (off_t)-1) return -1;
    fp->local_begin = fp->local_end = 0;
    fp->offset = r;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int knet_same_file(const char* in, const char* out)
{
    struct stat si, so;
    const int ri = std::strcmp(in, "-") == 0 ? fstat(STDIN_FILENO, &si) : stat(in, &si);
    const int ro = std::strcmp(out, "-") == 0 ? fstat(STDOUT_FILENO, &so) : stat(out, &so);
    // Only regular files: standard input and output may both be one device such as /dev/null,
    // and writing to a device or a pipe destroys nothing that is read.
    return ri == 0 && ro == 0 && S_ISREG(si.st_mode) && S_ISREG(so.st_mode) && si.st_dev == so.st_dev &&
           si.st_ino == so.st_ino;
}

const char* knet_input_named_by(const char* out, int n, const char* const* in)
{
    for (int i = 0; i < n; ++i)
        if (in[i] && knet_same_file(in[i], out)) return in[i];
    return nullptr;
}

void knet_print_output_is_input(const char* who, const char* out, const char* in)
{
    std::fprintf(stderr, "[%s] the output '%s' is the input '%s'. Abort.\n", who, out, in);
}

int knet_output_is_input(const char* who, const char* out, int n, const char* const* in)
{
    const char* read = knet_input_named_by(out, n, in);
    if (!read) return 0;
    knet_print_output_is_input(who, out, read);
    return 1;
}

namespace {

// The directory part of `path` ("." when it has none) and its last component.
void split_path(const char* path, std::string* dir, std::string* base)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == path ? std::string("/") : std::string(path, slash);
        *base = slash + 1;
    }
}

}  // namespace

namespace {

int explain(const char* path, int err)
{
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
    return 1;
}

}  // namespace

int knet_explain_input(const char* path)
{
    if (!path || std::strcmp(path, "-") == 0 || knet_is_remote(path)) return 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK);  // a FIFO must not hold the message up
    if (fd < 0) return explain(path, errno);
    struct stat st;
    const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return dir ? explain(path, EISDIR) : 0;
}

const char* knet_open_error(const char* path, int err)
{
    if (!path || !knet_is_remote(path)) return std::strerror(err);
    return open_failure[0] ? open_failure : "the transfer could not be started";
}

int knet_explain_output(const char* path)
{
    if (!path || std::strcmp(path, "-") == 0) return 0;
    const int fd = open(path, O_WRONLY | O_NONBLOCK);  // neither created nor truncated
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != ENOENT) return explain(path, errno);
    std::string dir, base;
    split_path(path, &dir, &base);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return explain(path, errno);
    if (!S_ISDIR(st.st_mode)) return explain(path, ENOTDIR);
    if (access(dir.c_str(), W_OK) != 0) return explain(path, errno);
    return 0;
}

int knet_explain_write(const char* path, int err)
{
    if (!err) return 0;
    return explain(!path || std::strcmp(path, "-") == 0 ? "standard output" : path, err);
}

int knet_same_path(const char* a, const char* b)
{
    if (std::strcmp(a, "-") == 0 || std::strcmp(b, "-") == 0 || knet_is_remote(a) || knet_is_remote(b)) return 0;
    if (knet_same_file(a, b)) return 1;
    struct stat sa, sb;
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return 0;  // two existing files, not one
    std::string dir_a, base_a, dir_b, base_b;
    split_path(a, &dir_a, &base_a);
    split_path(b, &dir_b, &base_b);
    if (base_a.empty() || base_a != base_b) return 0;
    return stat(dir_a.c_str(), &sa) == 0 && stat(dir_b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
                   sa.st_ino == sb.st_ino
               ? 1
               : 0;
}

int knet_is_remote(const char* path)
{
    return std::strncmp(path, "ftp://", 6) == 0 || std::strncmp(path, "http://", 7) == 0 ? 1 : 0;
}

int knet_can_seek(const remote_file* fp)
{
    if (!fp) return 0;
    if (fp->kind != KNET_LOCAL) return 1;
    return fp->data_fd >= 0 && lseek(fp->data_fd, 0, SEEK_CUR) != (off_t)-1 ? 1 : 0;
}

int knet_can_seek_end(const remote_file* fp) { return fp && fp->kind != KNET_HTTP && knet_can_seek(fp) ? 1 : 0; }

int knet_is_regular(const remote_file* fp)
{
    struct stat st;
    return fp && fp->kind == KNET_LOCAL && fp->data_fd >= 0 && fstat(fp->data_fd, &st) == 0 && S_ISREG(st.st_mode) ? 1
                                                                                                                   : 0;
}

int knet_index_is_older(int index_fd, const char* path)
{
    struct stat data_st, index_st;
    if (knet_is_remote(path) || stat(path, &data_st) != 0 || fstat(index_fd, &index_st) != 0) return 0;
    return index_st.st_mtim.tv_sec < data_st.st_mtim.tv_sec || (index_st.st_mtim.tv_sec == data_st.st_mtim.tv_sec &&
                                                                index_st.st_mtim.tv_nsec < data_st.st_mtim.tv_nsec)
               ? 1
               : 0;
}

remote_file* knet_open(const char* path, const char* mode)
{
    if (!mode || mode[0] != 'r') {
        std::fprintf(stderr, "[kftp_open] only mode \"r\" is supported.\n");
        return nullptr;
    }
    bool is_ftp = std::strncmp(path, "ftp://", 6) == 0;
    bool is_http = std::strncmp(path, "http://", 7) == 0;
    if (is_ftp || is_http) open_failure[0] = 0;
    if ((is_ftp || is_http) && has_unsafe_bytes(path)) {
        std::fprintf(stderr, "[knet_open] the URL holds blanks or control characters; refused.\n");
        return nullptr;
    }
    if (is_ftp) {
        remote_file* fp = kftp_parse_url(path, mode);
        if (!fp) return nullptr;
        if (kftp_connect(fp) == -1 || kftp_connect_file(fp) == -1 || fp->data_fd == -1) {
            knet_close(fp);
            return nullptr;
        }
        return fp;
    }
    if (is_http) {
        remote_file* fp = khttp_parse_url(path);
        if (!fp) return nullptr;
        if (khttp_connect_file(fp) == -1) {
            knet_close(fp);
            return nullptr;
        }
        return fp;
    }
    // No message: the caller names the file with the reason (knet_explain_input), once.
    int fd = ::open(path, O_RDONLY);
    if (fd == -1) return nullptr;
    // A directory opens, but every read of it fails: refused here, it is reported as what it is
    // rather than as a file of the wrong format.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return nullptr;
    }
    remote_file* fp = knet_dopen(fd, mode);
    if (!fp) ::close(fd);
    return fp;
}

remote_file* knet_dopen(int fd, const char* /*mode*/)
{
    remote_file* fp = new_handle(KNET_LOCAL);
    if (fp) fp->data_fd = fd;
    return fp;
}

int64_t knet_read(remote_file* fp, void* buf, int64_t len)
{
    if (len <= 0) return 0;
    if (fp->kind == KNET_LOCAL) return local_read(fp, static_cast<uint8_t*>(buf), len);
    if (!fp->ready) {
        int r;
        if (fp->kind == KNET_HTTP) {
            r = khttp_connect_file(fp);
        } else {
            r = 0;
            if (!fp->keep_control) {
                close_fd(&fp->data_fd);
                close_fd(&fp->control_fd);
                r = kftp_connect(fp);
            }
            if (r == 0) r = kftp_connect_file(fp);
        }
        if (r == -1) return -1;
    }
    if (fp->data_fd == -1) return 0;
    int64_t got = my_netread(fp->data_fd, buf, len);
    if (got < 0) return -1;
    if (got < len && fp->end_offset >= 0 && fp->offset + got < fp->end_offset) {
        std::fprintf(stderr, "[knet_read] the connection closed %lld bytes before the end of the data.\n",
                     static_cast<long long>(fp->end_offset - fp->offset - got));
        return -1;
    }
    fp->offset += got;
    return got;
}

int64_t knet_read_some(remote_file* fp, void* buf, int64_t len)
{
    if (len <= 0) return 0;
    if (fp->kind == KNET_LOCAL) return local_read(fp, static_cast<uint8_t*>(buf), len, true);
    return knet_read(fp, buf, len);
}

int knet_seek(remote_file* fp, int64_t offset, int whence)
{
    if (whence == SEEK_SET && offset == fp->offset) return 0;
    if (fp->kind == KNET_LOCAL) return local_seek(fp, offset, whence);
    if (fp->kind == KNET_FTP || fp->kind == KNET_HTTP) {
        int64_t target;
        if (whence == SEEK_SET)
            target = offset;
        else if (whence == SEEK_CUR)
            target = fp->offset + offset;
        else if (whence == SEEK_END && fp->kind == KNET_FTP)
            target = fp->file_size + offset;
        else if (whence == SEEK_END) {
            std::fprintf(stderr, "[knet_seek] SEEK_END is not supported for HTTP. Offset is unchanged.\n");
            errno = ESPIPE;
            return -1;
        } else {
            errno = EINVAL;
            return -1;
        }
        if (target < 0) {
            errno = EINVAL;
            return -1;
        }
        fp->offset = target;
        fp->ready = 0;
        return 0;
    }
    errno = EINVAL;
    std::fprintf(stderr, "[knet_seek] %s\n", std::strerror(errno));
    return -1;
}

int knet_close(remote_file* fp)
{
    if (!fp) return 0;
    close_fd(&fp->control_fd);
    close_fd(&fp->data_fd);
    std::free(fp->host);
    std::free(fp->port);
    std::free(fp->response);
    std::free(fp->retrieve_cmd);
    std::free(fp->size_cmd);
    std::free(fp->request_path);
    std::free(fp->http_host);
    std::free(fp->local_buf);
    std::free(fp);
    return 0;
}

int kftp_reconnect(remote_file* fp)
{
    if (!fp || fp->kind != KNET_FTP) return -1;
    close_fd(&fp->data_fd);
    close_fd(&fp->control_fd);
    if (kftp_connect(fp) == -1) return -1;
    return kftp_connect_file(fp);
}

const char* knet_url_basename(const char* url)
{
    const char* slash = std::strrchr(url, '/');
    return slash ? slash + 1 : url;
}

int knet_download(const char* url, int (*check)(const char* path, void* arg), void* arg)
{
    static const int64_t kPiece = 1 << 20;
    const std::string name = knet_url_basename(url);
    if (name.empty() || name == "." || name == "..") return KNET_DOWNLOAD_NO_NAME;
    // A copy from an earlier run is used as it is.
    if (::access(name.c_str(), F_OK) == 0) return KNET_DOWNLOAD_EXISTS;
    remote_file* src = knet_open(url, "r");
    if (src == nullptr) return KNET_DOWNLOAD_OPEN;
    std::string tmp = name + ".XXXXXX";
    int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) {
        knet_close(src);
        return KNET_DOWNLOAD_CREATE;
    }
    ::fchmod(fd, 0644);
    // Nothing reaches the final name unless the whole transfer arrived and passed the check.
    bool ok = true;
    std::string buf((size_t)kPiece, '\0');
    for (;;) {
        int64_t n = knet_read(src, &buf[0], kPiece);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        for (int64_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buf.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    knet_close(src);
    if (::close(fd) != 0) ok = false;
    if (ok && check != nullptr && !check(tmp.c_str(), arg)) ok = false;
    if (ok && std::rename(tmp.c_str(), name.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok ? KNET_DOWNLOAD_OK : KNET_DOWNLOAD_FAILED;
}
