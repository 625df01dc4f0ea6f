#ifndef CORVANE_TESTS_CALL_STATE_H
#define CORVANE_TESTS_CALL_STATE_H

// Call states for tests of the likelihood calling.

#include "vcall/bam2bcf.h"

// One call state for the whole test program (bcf_call_init(13, -1)): making its error model
// takes a while and prints a line, which is swallowed. Never released.
bcf_call_aux* shared_call_state();

// A copy of the shared state for one test (get_temp_bca), with its own min_baseQ, released with
// the holder.
struct call_state_holder {
    bcf_call_aux* s;
    explicit call_state_holder(int min_baseQ = 13);
    ~call_state_holder();
    call_state_holder(const call_state_holder&) = delete;
    call_state_holder& operator=(const call_state_holder&) = delete;
};

#endif
