#include "vcall/bcfutils.h"

#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

struct str2id_dict {
    std::unordered_map<std::string_view, int> ids;
    std::vector<const char*> keys;  // keys[id]: the pointer stored for that identifier
};

str2id_dict* bcf_str2id_init() { return new str2id_dict; }

int bcf_str2id_add(str2id_dict* dict, const char* key)
{
    if (!dict || !key) return -1;
    auto ins = dict->ids.emplace(std::string_view(key), int(dict->keys.size()));
    if (ins.second) dict->keys.push_back(key);
    return ins.first->second;
}

int bcf_str2id(const str2id_dict* dict, const char* key)
{
    if (!dict || !key) return -1;
    auto it = dict->ids.find(std::string_view(key));
    return it == dict->ids.end() ? -1 : it->second;
}

void bcf_str2id_destroy(str2id_dict* dict) { delete dict; }

void bcf_str2id_thorough_destroy(str2id_dict* dict)
{
    if (!dict) return;
    for (const char* k : dict->keys) std::free(const_cast<char*>(k));
    delete dict;
}
