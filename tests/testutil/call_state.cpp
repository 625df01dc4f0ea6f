/*
 * Builds one call state on first use, with stderr captured meanwhile, and gives each holder its
 * own copy, so a changed min_baseQ stays with that holder.
 */
#include "testutil/call_state.h"

#include <gtest/gtest.h>

bcf_call_aux* shared_call_state()
{
    static bcf_call_aux* bca = [] {
        testing::internal::CaptureStderr();
        bcf_call_aux* s = bcf_call_init(13, -1);
        testing::internal::GetCapturedStderr();
        return s;
    }();
    return bca;
}

call_state_holder::call_state_holder(int min_baseQ) : s(get_temp_bca(nullptr, shared_call_state()))
{
    s->min_baseQ = min_baseQ;
}

call_state_holder::~call_state_holder() { bcf_call_destroy_keep_errmod(s, 1); }
