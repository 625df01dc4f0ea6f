#ifndef VCALL_BCFUTILS_H
#define VCALL_BCFUTILS_H

// BCF record utilities. For now: the text-key-to-identifier dictionary.

// Maps text keys to identifiers 0, 1, 2, ... in order of first insertion. It stores the caller's
// pointers, not copies: every key text must outlive the dictionary (and, for
// bcf_str2id_thorough_destroy, come from malloc). Not thread-safe for writing; concurrent
// bcf_str2id lookups on an unchanging dictionary are safe.
struct str2id_dict;

// Returns a new empty dictionary, released by bcf_str2id_destroy or bcf_str2id_thorough_destroy.
str2id_dict* bcf_str2id_init();

// Adds a key. Returns its new identifier (the number of keys minus 1) when it is new, keeping the
// pointer; its existing identifier when it is present, keeping the first pointer (the new text is
// not taken and stays the caller's); -1 for a null dictionary or key.
int bcf_str2id_add(str2id_dict* dict, const char* key);

// Returns the key's identifier, or -1 when the dictionary or key is null or the key is absent.
int bcf_str2id(const str2id_dict* dict, const char* key);

// Frees the dictionary but none of the key texts; a null dictionary is ignored.
void bcf_str2id_destroy(str2id_dict* dict);

// Frees every stored key text with free(), then the dictionary; a null dictionary is ignored.
void bcf_str2id_thorough_destroy(str2id_dict* dict);

#endif
