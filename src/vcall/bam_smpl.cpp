/*
 * Builds the map from read groups and whole inputs to sample numbers out of the @RG lines of
 * header texts. Adding an input passes each usable ID and SM pair to add_pair, which reuses or
 * creates the sample, and then records whether the input's keys agree on one sample. Lookups build
 * the same "input/ID" text again, so both sides must join the parts alike. The maps keyed by views
 * depend on key texts and sample names that keep their addresses as the table grows.
 */
#include "vcall/bam_smpl.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* bam_smpl_line_end(const char* p)
{
    const char* e = std::strchr(p, '\n');
    return e ? e : p + std::strlen(p);
}

// Returns the sample id the key maps to (its first mapping when it was already there).
int32_t add_pair(sample_table* sm, std::string_view key, std::string_view name)
{
    auto known = sm->rg2id.find(key);
    if (known != sm->rg2id.end()) return known->second;
    // A deque does not move its elements when it grows at the end, so the view of this stored copy
    // stays valid. The caller reuses its own key buffer for the next read group.
    sm->keys.emplace_back(key);
    key = sm->keys.back();
    auto it = sm->sm2id.find(name);
    if (it != sm->sm2id.end()) {
        sm->rg2id.emplace(key, it->second);
        return it->second;
    }
    // A sample that could not be kept would put its reads in another's, or nowhere.
    if (sm->n == sm->m) {
        const int32_t m = sm->m ? sm->m << 1 : 1;
        char** grown = static_cast<char**>(std::realloc(sm->names, sizeof(char*) * m));
        if (!grown) throw std::bad_alloc();
        sm->names = grown;
        sm->m = m;
    }
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    sm->names[sm->n] = copy;
    sm->sm2id.emplace(std::string_view(copy, name.size()), sm->n);
    sm->rg2id.emplace(key, sm->n);
    return sm->n++;
}

}  // namespace

const char* bam_smpl_next_rg(const char* p)
{
    while (*p) {
        if (std::strncmp(p, "@RG", 3) == 0) return p;
        p = bam_smpl_line_end(p);
        if (*p) ++p;
    }
    return nullptr;
}

const char* bam_smpl_rg_tag(const char* line, const char* tag, size_t* len)
{
    const char* end = bam_smpl_line_end(line);
    // The bound keeps p[3] inside this line, and requiring the TAB stops "ID:" within another
    // field's value from matching.
    for (const char* p = line; p + 4 <= end; ++p) {
        if (p[0] == '\t' && p[1] == tag[0] && p[2] == tag[1] && p[3] == ':') {
            const char* v = p + 4;
            *len = std::strcspn(v, "\t\n");
            return v;
        }
    }
    return nullptr;
}

sample_table* bam_smpl_init()
{
    sample_table* sm = new sample_table;
    sm->n = sm->m = 0;
    sm->names = nullptr;
    return sm;
}

int bam_smpl_add(sample_table* sm, const char* fn, const char* txt)
{
    const std::string_view input(fn);
    int handled = 0;
    std::string_view first_sm;
    std::string key;
    int32_t held = -2;  // the one sample of the input's keys so far; -2 none yet, -1 several
    // Ids 3 and 3 leave 3; 3 and then 5 give -1, which stays because no id equals it.
    auto hold = [&held](int32_t id) { held = held == -2 || held == id ? id : -1; };
    // Only tags of the @RG line itself count: a tag taken from a later line would put reads in
    // another read group's sample.
    for (const char* p = txt ? bam_smpl_next_rg(txt) : nullptr; p;) {
        size_t id_len = 0, sm_len = 0;
        const char* id = bam_smpl_rg_tag(p, "ID", &id_len);
        const char* name = bam_smpl_rg_tag(p, "SM", &sm_len);
        if (id && name) {
            key.assign(input).append("/").append(id, id_len);
            hold(add_pair(sm, key, std::string_view(name, sm_len)));
            if (handled++ == 0) first_sm = std::string_view(name, sm_len);
        }
        p = bam_smpl_line_end(p);
        p = *p ? bam_smpl_next_rg(p + 1) : nullptr;
    }
    // Usable lines are counted, not distinct samples: two lines naming the same SM leave the bare
    // input key unmapped, while input2id still gives their sample.
    if (handled == 1) {
        hold(add_pair(sm, input, first_sm));
    } else if (handled == 0) {
        hold(add_pair(sm, input, input));
    }
    sm->input2id.emplace(input, held);
    return 0;
}

int bam_smpl_rg2smid(const sample_table* sm, const char* fn, const char* rg, kstring* str)
{
    std::string_view key(fn);
    if (rg) {
        str->l = 0;
        if (kappend_text(fn, str) < 0 || kappend_char('/', str) < 0 || kappend_text(rg, str) < 0) return -1;
        key = std::string_view(str->s, str->l);
    }
    auto it = sm->rg2id.find(key);
    return it == sm->rg2id.end() ? -1 : it->second;
}

int bam_smpl_input_sample(const sample_table* sm, const char* fn)
{
    auto it = sm->input2id.find(fn);
    return it == sm->input2id.end() ? -1 : it->second;
}

void bam_smpl_destroy(sample_table* sm)
{
    if (!sm) return;
    for (int32_t i = 0; i < sm->n; ++i) std::free(sm->names[i]);
    std::free(sm->names);
    delete sm;
}
