// The banded pair HMM against an unscaled forward-backward in long double written here, on
// small alignments of each kind; the oracle itself against an enumeration of every path on
// tiny ones; buffer reuse and the size cap.
#include "bam/kprobaln.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

typedef long double ld;

// Upper-case A, C, G and T become 0 to 3; anything else, lower case included, becomes 4, which
// em() treats as ambiguous. "ACNg" gives 0, 1, 4, 4.
std::vector<uint8_t> codes(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char ch : s) {
        const char* at = std::strchr("ACGT", ch);
        out.push_back(at ? (uint8_t)(at - "ACGT") : 4);
    }
    return out;
}

// The model as plain recurrences over whole matrices, without scaling. Row 0 and column 0 are
// the begin state; a cell outside the band is 0.
struct oracle {
    int lr, lq, bw;
    std::vector<uint8_t> ref, query;
    std::vector<ld> p;  // error probability per query base
    ld MM, MI, MD, IM, II, DM, DD, sM, sI, bM, bI;

    oracle(const std::vector<uint8_t>& r, const std::vector<uint8_t>& qy, const std::vector<uint8_t>& qual,
           const kpa_par& par)
        : lr((int)r.size()), lq((int)qy.size()), ref(r), query(qy)
    {
        // g_qual2prob is read a few lines down, so its setup has to come first.
        initialize_kpa_glocal();
        bw = std::min(std::max(lr, lq), (int)par.band_width);
        // A band narrower than the difference in length could not reach the last column from the
        // last query base. With 70 window bases, 16 query bases and a band of 10, bw becomes 54.
        bw = std::max(bw, std::abs(lr - lq));
        for (int i = 0; i < lq; ++i) p.push_back(g_qual2prob[qual.empty() ? 30 : qual[(size_t)i]]);
        const ld d = par.gap_open, e = par.gap_ext;
        // What leaves each state adds up to 1: MM + MI + MD + sM, IM + II + sI, and DM + DD. The
        // begin state spreads 1 - d over the lr match cells and d over the lr insertion cells, so
        // an alignment may start at any column the band allows.
        sM = sI = 1.0L / (2 * lq + 2);
        MM = (1 - 2 * d) * (1 - sM), MI = MD = d * (1 - sM);
        IM = (1 - e) * (1 - sI), II = e * (1 - sI);
        DM = 1 - e, DD = e;
        bM = (1 - d) / lr, bI = d / lr;
    }
    // Indices are 1-based, and row 0, column 0 and anything past lq or lr count as outside, so
    // callers may ask about i + 1 or k + 1 at the edges.
    bool in_band(int i, int k) const { return i >= 1 && i <= lq && k >= 1 && k <= lr && std::abs(k - i) <= bw; }
    // Probability of query base i in a match cell at column k. At quality 30 an equal base gives
    // 0.999 and a different one about 0.000333; an ambiguous base on either side gives 1, whatever
    // its quality. Insertions don't come here: their factor of 1/4 is applied in the recurrences.
    ld em(int i, int k) const
    {
        const int a = ref[(size_t)k - 1], b = query[(size_t)i - 1];
        if (a > 3 || b > 3) return 1;
        return a == b ? 1 - p[(size_t)i - 1] : p[(size_t)i - 1] * 0.33333333333L;
    }

    ld P = 0;
    std::vector<std::vector<ld>> fM, fI, fD, bMm, bIm, bDm;
    // Call it once per object and before phred_likelihood() or decode(): P is added to and not
    // reset here, so a second run would double it.
    void run()
    {
        auto mat = [&] { return std::vector<std::vector<ld>>((size_t)lq + 2, std::vector<ld>((size_t)lr + 2, 0)); };
        fM = mat(), fI = mat(), fD = mat(), bMm = mat(), bIm = mat(), bDm = mat();
        for (int i = 1; i <= lq; ++i)
            for (int k = 1; k <= lr; ++k) {
                if (!in_band(i, k)) continue;
                // The first query base comes straight from the begin state, as a match or an
                // insertion. fD stays 0 in this row, so no path deletes window bases right after
                // its first base.
                if (i == 1) {
                    fM[1][k] = em(1, k) * bM;
                    fI[1][k] = bI / 4;
                    continue;
                }
                // The diagonal predecessor has the same k - i, so it is in the band or on the zero
                // border and needs no check; the other two moves shift k - i by one. A deletion
                // reads its own row at k - 1, which is why k must rise.
                fM[i][k] = em(i, k) * (MM * fM[i - 1][k - 1] + IM * fI[i - 1][k - 1] + DM * fD[i - 1][k - 1]);
                if (in_band(i - 1, k)) fI[i][k] = (MI * fM[i - 1][k] + II * fI[i - 1][k]) / 4;
                if (in_band(i, k - 1)) fD[i][k] = MD * fM[i][k - 1] + DD * fD[i][k - 1];
            }
        // An alignment may end at any column of the last row. fD is left out because a deletion
        // can't be the last state.
        for (int k = 1; k <= lr; ++k) P += fM[lq][k] * sM + fI[lq][k] * sI;
        for (int i = lq; i >= 1; --i)
            for (int k = lr; k >= 1; --k) {
                if (!in_band(i, k)) continue;
                // bDm keeps its 0 in the last row, which matches the sum for P: a deletion entered
                // after the last query base leads nowhere.
                if (i == lq) {
                    bMm[i][k] = sM, bIm[i][k] = sI;
                    continue;
                }
                // Here the emission belongs to the cell moved into, since the forward value of a
                // cell already holds its own. The del term reads column k + 1 of the same row, so
                // k has to fall.
                const ld t = in_band(i + 1, k + 1) ? em(i + 1, k + 1) * bMm[i + 1][k + 1] : 0;
                const ld ins = in_band(i + 1, k) ? bIm[i + 1][k] / 4 : 0;
                const ld del = in_band(i, k + 1) ? bDm[i][k + 1] : 0;
                bMm[i][k] = MM * t + MI * ins + MD * del;
                bIm[i][k] = IM * t + II * ins;
                // Row 1 gets 0 because the forward pass has no deletions there; otherwise the
                // products of the two passes would count paths that P lacks.
                bDm[i][k] = i > 1 ? DM * t + DD * del : 0;
            }
    }
    // 4.343 is about 10 / ln 10, and adding 0.499 makes the later cast to int round to nearest: an
    // argument of 0.001 gives 30.499, hence 30.
    ld phred_likelihood() const { return -4.343L * std::log(P * lr * lq) + 0.499L; }
    // Best cell of query base i (1-based), match before insertion, and its phred value.
    void decode(int i, int* state, ld* value) const
    {
        ld best = 0, sum = 0;
        *state = -1;
        // Deletions emit no query base, so they take no part. The strict comparisons leave a tie
        // with the lower column. A match at k = 6 is coded 20 and an insertion there 21. If one
        // cell holds the whole sum, the logarithm is minus infinity and the value plus infinity.
        for (int k = 1; k <= lr; ++k) {
            const ld zm = fM[i][k] * bMm[i][k], zi = fI[i][k] * bIm[i][k];
            if (zm > best) best = zm, *state = (k - 1) * 4;
            if (zi > best) best = zi, *state = (k - 1) * 4 + 1;
            sum += zm + zi;
        }
        *value = -4.343L * std::log(1 - best / sum) + 0.499L;
    }
};

// The rounding agrees unless the exact value lies within a hair of an integer.
bool near_boundary(ld v) { return std::fabs(v - std::round(v)) < 1e-7L; }

// One alignment to check. band_width replaces the default parameter, and qual, unless empty, needs
// one entry per query base because it is indexed by query position.
struct hmm_case {
    const char* what;
    std::string ref, query;
    std::vector<uint8_t> qual;  // empty: NULL (quality 30)
    int band_width;
};

std::vector<uint8_t> quals(size_t n, uint8_t q) { return std::vector<uint8_t>(n, q); }

const std::vector<hmm_case>& cases()
{
    // Quality 0 is an error probability of 1, so an equal base emits 0 and a different one a
    // third; the fourth row puts it exactly on the mismatch, at index 9. Rows with unequal lengths
    // may run with a wider band than the one they ask for.
    static const std::vector<hmm_case> table = {
        {"exact match", "ACGTACGGTCATTGCA", "ACGTACGGTCATTGCA", quals(16, 30), 10},
        {"exact, no qualities", "ACGTACGGTCATTGCA", "ACGTACGGTCATTGCA", {}, 10},
        {"one mismatch", "GATTACAGGCTTACGATCGA", "GATTACAGGGTTACGATCGA", quals(20, 35), 10},
        {"mismatch of quality 0",
         "GATTACAGGCTTACGATCGA",
         "GATTACAGGGTTACGATCGA",
         {30, 30, 30, 30, 30, 30, 30, 30, 30, 0, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
         10},
        {"insertion of two", "TTGACCATGCAGTACGGA", "TTGACCATGTTCAGTACGGA", quals(20, 30), 10},
        {"deletion of three", "CCTAGGATCAGTTCAGCATG", "CCTAGGATTTCAGCATG", quals(17, 25), 10},
        {"read off the window end", "AGGCTTACCGATGA", "CTTACCGATGATTTGC", quals(16, 30), 10},
        {"read off the window start", "TTACCGATGACCAG", "GGATTTACCGATGA", quals(14, 30), 10},
        {"ambiguous bases", "ACGTNACGGTCA", "ACGTAACNGTCA", quals(12, 40), 10},
        {"window far wider than the band", "TTTTTTTTTTTTTTTTTTTTTACGGTACTAGCTTGACTTTTTTTTTTTTTTTTTTTTT",
         "ACGGTACTAGCTTGAC", quals(16, 30), 3},
        {"narrow band", "GATTACAGGCTTACGATCGATTAC", "GATTACAGGCTTACGATCGATTAC", quals(24, 20), 1},
        {"mixed qualities",
         "TGCATGCAAGTCCGTA",
         "TGCTTGCAAGTCGTA",
         {2, 10, 40, 0, 60, 8, 30, 30, 93, 1, 50, 3, 30, 30, 7},
         10},
        {"one base each", "A", "A", quals(1, 30), 10},
        {"one reference base", "C", "ACCGT", quals(5, 30), 10},
        {"long sure match", "CATGGTACCTTAGGCATCGATCGGATCCATGACGTTAGCA", "CATGGTACCTTAGGCATCGATCGGATCCATGACGTTAGCA",
         quals(40, 60), 10},
    };
    return table;
}

// The table above, then random windows with reads cut from them carrying substitutions and
// indels, random qualities and bands: small differences in the recurrences move some rounded
// quality somewhere in these.
std::vector<hmm_case> all_cases()
{
    std::vector<hmm_case> out = cases();
    // The fixed seed gives the same 300 cases on every run, so a failure can be repeated.
    std::mt19937 rng(16);
    for (int n = 0; n < 300; ++n) {
        std::string ref;
        const int lr = 1 + (int)(rng() % 40);
        for (int i = 0; i < lr; ++i) ref += "ACGTACGTACGTN"[rng() % 13];
        std::string query;
        const int from = (int)(rng() % (unsigned)lr);
        for (int i = from; i < lr && query.size() < 30; ++i) {
            const unsigned r = rng() % 20;
            if (r == 0) continue;                                  // deletion
            // No else follows: the random base goes in first, and the line below then also copies
            // the window base. One step can therefore add two bases, and a query can reach 31.
            if (r == 1) query += "ACGT"[rng() % 4];                // insertion
            query += r == 2 ? "ACGT"[rng() % 4] : ref[(size_t)i];  // substitution or copy
        }
        // In a short stretch every base may have been deleted, and an empty query would leave
        // nothing to decode.
        if (query.empty()) query = "A";
        std::vector<uint8_t> qual;
        if (rng() % 5)
            for (size_t i = 0; i < query.size(); ++i) qual.push_back((uint8_t)(rng() % 45));
        out.push_back({"random", ref, query, qual, (int)(rng() % 12)});
    }
    return out;
}

TEST(Kprobaln, AgreesWithUnscaledForwardBackward)
{
    // One slot serves all cases, so long and short alignments run in buffers still holding the
    // values of earlier ones.
    probaln_mat_buffers* slot = nullptr;
    bool saw_99 = false;
    for (const hmm_case& hc : all_cases()) {
        SCOPED_TRACE(std::string(hc.what) + ": " + hc.ref + " / " + hc.query);
        const std::vector<uint8_t> ref = codes(hc.ref), query = codes(hc.query);
        kpa_par par = kpa_par_def;
        par.band_width = hc.band_width;
        oracle o(ref, query, hc.qual, par);
        o.run();

        // The oracle doesn't produce -7 for these cases, so a state left unwritten shows up.
        std::vector<int> state(query.size(), -7);
        std::vector<uint8_t> q(query.size(), 7);
        const uint8_t* qual = hc.qual.empty() ? nullptr : hc.qual.data();
        const int like = kpa_glocal(ref.data(), (int)ref.size(), query.data(), (int)query.size(), qual, &par,
                                    state.data(), q.data(), &slot);
        const ld want_like = o.phred_likelihood();
        // The oracle works in long double; where the exact value all but touches an integer, a
        // tiny rounding difference could change the truncated result, so such values are not
        // compared.
        if (!near_boundary(want_like)) {
            EXPECT_EQ(like, (int)want_like);
        }
        // The likelihood alone (no state or q) is the same number.
        EXPECT_EQ(kpa_glocal(ref.data(), (int)ref.size(), query.data(), (int)query.size(), qual, &par, nullptr, nullptr,
                             nullptr),
                  like);
        for (int i = 1; i <= (int)query.size(); ++i) {
            int want_state;
            ld v;
            o.decode(i, &want_state, &v);
            EXPECT_EQ(state[(size_t)i - 1], want_state) << "base " << i;
            // The cap starts at 101, not at 99: 100.4 is still reported as 100, while 101 and
            // infinity become 99.
            const int want_q = v >= 101 ? 99 : (int)v;
            if (!near_boundary(v)) {
                EXPECT_EQ(q[(size_t)i - 1], want_q) << "base " << i;
            }
            saw_99 = saw_99 || want_q == 99;
        }
    }
    // Guards the case list itself: if no base reached 99, the capped branch would go untested.
    EXPECT_TRUE(saw_99);
    destroy_probaln_mat_buffers(slot);
}

TEST(Kprobaln, ExactMatchStatesAndBandCoversLongWindow)
{
    // Identical query and window: base i sits at offset i, as a match.
    const std::vector<uint8_t> ref = codes("ACGTTGCAACGGTTCA");
    std::vector<int> state(ref.size());
    std::vector<uint8_t> q(ref.size());
    kpa_glocal(ref.data(), (int)ref.size(), ref.data(), (int)ref.size(), nullptr, &kpa_par_def, state.data(), q.data(),
               nullptr);
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(state[i], (int)i * 4);

    // A query placed 45 bases into a 70-base window is found there although the band is 10.
    const std::string window = "GATCCTAGGCATTACGGATCTTAGCCATGGACTTCAGGATCACGTATGCATCGGATTACGCAGTTCAGCA";
    // The widened band is 70 - 16 = 54, enough for an offset of 45. The first base lies at window
    // offset 45 and must have state 180.
    const std::vector<uint8_t> w = codes(window), query = codes(window.substr(45, 16));
    std::vector<int> st(query.size());
    std::vector<uint8_t> qq(query.size());
    kpa_glocal(w.data(), (int)w.size(), query.data(), (int)query.size(), nullptr, &kpa_par_def, st.data(), qq.data(),
               nullptr);
    for (size_t i = 0; i < query.size(); ++i) EXPECT_EQ(st[i], (int)(45 + i) * 4) << i;
}

// Every path through the model, for a tiny window and query, summed by brute force: the
// oracle's recurrences must give the same total and the same posterior per cell.
TEST(Kprobaln, OracleMatchesPathEnumeration)
{
    const std::vector<std::pair<std::string, std::string>> tiny = {
        {"ACGTA", "ACTA"}, {"ACG", "AACGT"}, {"GATTC", "GATTC"}, {"TTAGC", "TAC"}};
    for (const auto& rq : tiny) {
        SCOPED_TRACE(rq.first + " / " + rq.second);
        const std::vector<uint8_t> ref = codes(rq.first), query = codes(rq.second);
        kpa_par par = kpa_par_def;
        // The lengths differ by at most 2, so the band stays at 2 and cuts off some cells of the
        // larger matrices.
        par.band_width = 2;
        oracle o(ref, query, {}, par);
        o.run();
        const int lq = o.lq, lr = o.lr;
        ld total = 0;
        std::vector<std::vector<ld>> through_m((size_t)lq + 1, std::vector<ld>((size_t)lr + 1, 0)),
            through_i = through_m;
        std::vector<std::pair<int, int>> path;  // (k, 0 match / 1 insertion) per emitted base
        // state: 0 M, 1 I, 2 D at row i, column k, with probability pr so far.
        std::function<void(int, int, int, ld)> walk = [&](int i, int k, int st, ld pr) {
            // There is no return after an ending. From the last row only deletions can follow, and
            // they add nothing because they can neither end nor reach another row.
            if (i == lq && st != 2) {
                const ld end = pr * (st == 0 ? o.sM : o.sI);
                total += end;
                // The full weight of a path goes to each cell that emitted one of its bases; path
                // holds exactly lq entries here, since each push is undone after its call.
                for (int j = 0; j < lq; ++j)
                    (path[(size_t)j].second ? through_i : through_m)[(size_t)j + 1][(size_t)path[(size_t)j].first] +=
                        end;
            }
            const ld to_m = st == 0 ? o.MM : st == 1 ? o.IM : o.DM;
            if (o.in_band(i + 1, k + 1)) {
                path.push_back({k + 1, 0});
                walk(i + 1, k + 1, 0, pr * to_m * o.em(i + 1, k + 1));
                path.pop_back();
            }
            if (st != 2 && o.in_band(i + 1, k) && o.in_band(i, k)) {
                path.push_back({k, 1});
                walk(i + 1, k, 1, pr * (st == 0 ? o.MI : o.II) / 4);
                path.pop_back();
            }
            // The conditions repeat the model's limits: no deletion after an insertion or in row
            // 1, just as the branch above allows no insertion after a deletion.
            if (st != 1 && i > 1 && o.in_band(i, k + 1)) walk(i, k + 1, 2, pr * (st == 0 ? o.MD : o.DD));
        };
        for (int k = 1; k <= lr; ++k) {
            if (!o.in_band(1, k)) continue;
            path = {{k, 0}};
            walk(1, k, 0, o.bM * o.em(1, k));
            path = {{k, 1}};
            walk(1, k, 1, o.bI / 4);
        }
        EXPECT_NEAR((double)(total / o.P), 1.0, 1e-12);
        for (int i = 1; i <= lq; ++i)
            for (int k = 1; k <= lr; ++k) {
                // Forward times backward over P is the share of all paths passing through the
                // cell, which the enumeration gets by counting them.
                EXPECT_NEAR((double)(o.fM[i][k] * o.bMm[i][k] / o.P), (double)(through_m[i][k] / total), 1e-12);
                EXPECT_NEAR((double)(o.fI[i][k] * o.bIm[i][k] / o.P), (double)(through_i[i][k] / total), 1e-12);
            }
    }
}

TEST(Kprobaln, EmptyInputsTouchNothing)
{
    const std::vector<uint8_t> s = codes("ACGT");
    int state[4] = {5, 5, 5, 5};
    uint8_t q[4] = {5, 5, 5, 5};
    probaln_mat_buffers* slot = nullptr;
    EXPECT_EQ(kpa_glocal(s.data(), 0, s.data(), 4, nullptr, &kpa_par_def, state, q, &slot), 0);
    EXPECT_EQ(kpa_glocal(s.data(), 4, s.data(), 0, nullptr, &kpa_par_def, state, q, &slot), 0);
    // The slot is still null, so the early return comes before any buffer is made.
    EXPECT_EQ(slot, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(state[i], 5);
        EXPECT_EQ(q[i], 5);
    }
}

TEST(Kprobaln, SlotGrowsForLongerQueriesAndIsReused)
{
    const std::string long_ref = "GATTACAGGCTTACGATCGATTACAGGCTTACGATCGATTACAGGC";
    const std::vector<uint8_t> ref = codes(long_ref);
    std::vector<int> state(ref.size());
    std::vector<uint8_t> q(ref.size());
    probaln_mat_buffers* slot = nullptr;
    auto run = [&](int n) {
        return kpa_glocal(ref.data(), n, ref.data(), n, nullptr, &kpa_par_def, state.data(), q.data(), &slot);
    };
    const int first = run(12);
    ASSERT_NE(slot, nullptr);
    probaln_mat_buffers* made = slot;
    const int32_t m1 = slot->m_mem;
    run((int)ref.size());
    // Growing keeps the slot object and its address; what changes is the capacity inside it.
    EXPECT_EQ(slot, made);
    EXPECT_GT(slot->m_mem, m1);
    const int32_t m2 = slot->m_mem;
    double* mem = slot->mem;
    // A shorter call reuses the block as it is and sees nothing of the longer call.
    EXPECT_EQ(run(12), first);
    EXPECT_EQ(slot->m_mem, m2);
    EXPECT_EQ(slot->mem, mem);
    destroy_probaln_mat_buffers(slot);

    // A slot filled in advance is used, not replaced.
    probaln_mat_buffers* ready = init_probaln_mat_buffers();
    // The call gets a copy of the pointer, so a replacement would show as a difference from ready.
    probaln_mat_buffers* ready_slot = ready;
    EXPECT_EQ(kpa_glocal(ref.data(), 12, ref.data(), 12, nullptr, &kpa_par_def, state.data(), q.data(), &ready_slot),
              first);
    EXPECT_EQ(ready_slot, ready);
    destroy_probaln_mat_buffers(ready);
}

TEST(Kprobaln, LayoutAndSizeCap)
{
    probaln_mat_buffers* slot = nullptr;
    // 5 query bases, band 2: rows of (2 * 2 + 1) * 3 + 6 = 21 doubles, 6 rows forward and backward.
    ASSERT_NE(get_matrices(5, 2, 1, &slot), nullptr);
    // 6 * 21 * 2 = 252 doubles for the rows, after 5 + 2 + 3 = 10 doubles in front of them: 262 in
    // all.
    EXPECT_EQ(slot->m_mem, 6 * 21 * 2 + 5 + 5 / 2 + 3);
    EXPECT_EQ(slot->m_rows, 12);
    EXPECT_EQ(slot->rows[0], slot->mem + 5 + 5 / 2 + 3);
    EXPECT_EQ(slot->rows[6], slot->rows[0] + 21);  // backward row 0 follows forward row 0
    EXPECT_EQ(slot->rows[1], slot->rows[0] + 42);

    // A read and band whose matrices would pass the cap are refused before anything is allocated.
    const int n = 1 << 20;
    std::vector<uint8_t> ref((size_t)n + 5000, 1), query((size_t)n, 1);
    std::vector<int> state((size_t)n, -9);
    std::vector<uint8_t> q((size_t)n, 9);
    const int32_t before = slot->m_mem;
    EXPECT_EQ(
        kpa_glocal(ref.data(), (int)ref.size(), query.data(), n, nullptr, &kpa_par_def, state.data(), q.data(), &slot),
        KPA_NOT_DONE);
    EXPECT_EQ(slot->m_mem, before);
    EXPECT_EQ(state[0], -9);
    EXPECT_EQ(get_matrices(1 << 30, 1 << 20, 1, &slot), nullptr);
    EXPECT_EQ(get_matrices(5, 2, 1, nullptr), nullptr);
    destroy_probaln_mat_buffers(slot);

    initialize_kpa_glocal();
    // Quality 30 must give 0.001; 0 and 255 are the ends of what a uint8_t quality can index.
    for (int i : {0, 1, 10, 30, 93, 255}) EXPECT_FLOAT_EQ(g_qual2prob[i], (float)std::pow(10.0, -i / 10.0)) << i;
}

}  // namespace
