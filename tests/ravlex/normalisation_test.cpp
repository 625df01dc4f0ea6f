#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ravlex/Wrappers.h"
#include "ravlex/analyzer_fixture.h"

namespace {

// The planted count of a copy-number-2 window at GC content g.
double planted(double g) { return -400 * g * g + 500 * g + 20; }

double median(std::vector<float> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// A synthetic genome: chromosomes 1-4 and X of 400 windows of 1000 bases, GC uniform in
// [0.3, 0.6], counts planted(GC) x copy number / 2 x non-N fraction with Gaussian noise.
// Chromosome 1 has copy number 3 on windows 100-199, chromosome 2 copy number 1 on 0-99; a few
// windows have little sequence. Chromosome 4 carries a mappability profile whose windows 0-19
// have no sequence at all but reads (their non-N divisor is 0). Without `aberrations` every
// window has copy number 2; `shape` gives the GC values instead of drawing them.
struct genome {
    std::vector<std::vector<float>> gc, notN, counts, copyNumber;
    std::vector<std::string> names = {"1", "2", "3", "4", "X"};

    explicit genome(unsigned seed, double scale = 1, const std::vector<float>* shape = nullptr, bool aberrations = true)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> gcOf(0.3f, 0.6f);
        std::normal_distribution<double> noise(0, 1);
        for (size_t c = 0; c < names.size(); c++) {
            std::vector<float> g, n, k, cn;
            for (int i = 0; i < 400; i++) {
                const float gcValue = shape ? (*shape)[c * 400 + i] : gcOf(rng);
                float notNValue = i % 50 == 7 ? 0.5f : 1.0f;
                float copies = 2;
                if (aberrations && c == 0 && i >= 100 && i < 200) copies = 3;
                if (aberrations && c == 1 && i < 100) copies = 1;
                const double mean = scale * planted(gcValue) * copies / 2 * notNValue;
                double count = std::max(0.0, std::round(mean + noise(rng) * std::sqrt(mean)));
                if (c == 3 && i < 20) {
                    notNValue = 0;
                    count = 50;
                }
                g.push_back(gcValue);
                n.push_back(notNValue);
                k.push_back(static_cast<float>(count));
                cn.push_back(copies);
            }
            gc.push_back(g);
            notN.push_back(n);
            counts.push_back(k);
            copyNumber.push_back(cn);
        }
    }

    void fill(TestAnalyzer& a) const
    {
        for (size_t c = 0; c < names.size(); c++) {
            CNAssignerChr& chr = a.addCounts(names[c], 1000, counts[c]);
            for (size_t i = 0; i < gc[c].size(); i++) {
                chr.addToCGcontent(gc[c][i]);
                chr.addToNonNpercent(notN[c][i]);
                if (c == 3) chr.addToMappabilityProfile(0.95f);
            }
        }
        a.setPloidy(2);
    }

    // Median ratio of the windows of copy number `copies` that have enough sequence.
    double median_ratio(TestAnalyzer& a, float copies, const std::string& only = std::string()) const
    {
        std::vector<float> r;
        for (size_t c = 0; c < names.size(); c++) {
            if (!only.empty() && names[c] != only) continue;
            const std::vector<float> ratio = a.chr(names[c]).getRatio();
            for (size_t i = 0; i < ratio.size(); i++)
                if (copyNumber[c][i] == copies && notN[c][i] == 1) r.push_back(ratio[i]);
        }
        return median(r);
    }
};

std::vector<float> all_gc(const genome& g)
{
    std::vector<float> v;
    for (const std::vector<float>& c : g.gc) v.insert(v.end(), c.begin(), c.end());
    return v;
}

}  // namespace

TEST(EMFit, RecoversThePlantedPolynomial)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> gcOf(0.3f, 0.6f);
    std::normal_distribution<float> noise(0, 2);
    std::vector<float> x, y;
    for (int i = 0; i < 3000; i++) {
        const float g = gcOf(rng);
        const int k = i % 10 == 0 ? 1 : i % 10 == 1 ? 3 : i % 10 == 2 ? 0 : 2;
        x.push_back(g);
        y.push_back(static_cast<float>(planted(g) * k / 2) + (k ? noise(rng) : 0));
    }
    double c[3] = {-300, 400, 40};
    float rmse = 0;
    const std::string out = captured_stdout([&] { rmse = runEM(x, y, c, 2, 100, 2, 4, true); });
    for (double g = 0.3; g <= 0.6; g += 0.01) EXPECT_NEAR(c[0] * g * g + c[1] * g + c[2], planted(g), 0.5) << g;
    EXPECT_GT(rmse, 1.5);
    EXPECT_LT(rmse, 2.5);
    const size_t last = out.rfind("Number of EM iterations :");
    ASSERT_NE(last, std::string::npos);
    const int iterations = std::stoi(out.substr(last + 25));
    EXPECT_LT(iterations, 100);
    EXPECT_EQ(out.substr(out.rfind('\n', last - 2) + 1, last - out.rfind('\n', last - 2) - 1), "0\t0\t0\n");

    // From converged coefficients the first refit changes nothing.
    const double before[3] = {c[0], c[1], c[2]};
    EXPECT_EQ(captured_stdout([&] { runEM(x, y, c, 2, 100, 2, 4, true); }), "0\t0\t0\nNumber of EM iterations :0\n");
    EXPECT_EQ(std::vector<double>(c, c + 3), std::vector<double>(before, before + 3));

    // Without an intercept the constant term keeps the caller's value.
    double z[3] = {-300, 400, 20};
    const std::string noConstant = captured_stdout([&] { runEM(x, y, z, 2, 100, 2, 4, false); });
    // It is only carried: the fit is a x^2 + b x.
    EXPECT_EQ(z[2], 20);
    for (double g = 0.3; g <= 0.6; g += 0.05) EXPECT_NEAR(z[0] * g * g + z[1] * g, planted(g), 2) << g;
    EXPECT_NE(noConstant.find("0\t0\t\nNumber of EM iterations :"), std::string::npos) << noConstant;
}

TEST(EMFit, EdgeCases)
{
    const std::vector<float> x = {0.4f, 0.5f, 0.6f}, y = {1, 2, 3};
    double c[2] = {1, 2};
    float result = 1;
    EXPECT_EQ(captured_stdout([&] { result = runEM(x, y, c, 1, 0, 2, 4, true); }), "Number of EM iterations :0\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 2);

    std::string err;
    captured_stdout([&] { result = runEM(x, {1, 2}, c, 1, 10, 2, 4, true); }, &err);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "Error: object size is different");

    // Every y is 0: every point takes copy number 0 and nothing is left to fit.
    const std::string out = captured_stdout([&] { result = runEM(x, {0, 0, 0}, c, 1, 10, 2, 4, true); }, &err);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "Error in linear regression, code: -1\n");
    EXPECT_EQ(out, "Number of EM iterations :0\n");
    EXPECT_EQ(c[0], 1);

    // The straight-line and cubic forms refit the same way.
    std::vector<float> lx, ly;
    for (int i = 1; i <= 200; i++) {
        lx.push_back(static_cast<float>(i));
        ly.push_back(1.5f * i * (i % 7 == 0 ? 1.5f : 1.0f) + (i % 2 ? 0.1f : -0.1f));
    }
    double slope = 1.2;
    captured_stdout([&] { runEM_linear(lx, ly, slope, 0, 50, 2, 4); });
    EXPECT_NEAR(slope, 1.5, 0.01);
    double a = 0, b = 0, l = 1.2, d = 0;
    captured_stdout([&] { runEM(lx, ly, a, b, l, d, 50, 2, 4); });
    EXPECT_NEAR(a * 1e6 + b * 1e4 + l * 100 + d, 1.5 * 100, 0.5);
}

TEST(Normalisation, GCFitGivesCopyNumberShares)
{
    tuning_scope tuning(0.85, false);
    const genome g(5);
    TestAnalyzer a;
    g.fill(a);
    bool done = false;
    const std::string out = captured_stdout([&] { done = a.calculateRatioUsingCG(3, true, 0.35f, 0.55f); });
    EXPECT_TRUE(done);
    EXPECT_NE(out.find("root mean square error = "), std::string::npos);
    EXPECT_NE(out.find("\nY = "), std::string::npos);
    EXPECT_NE(out.find("x*x*x+"), std::string::npos);
    EXPECT_NEAR(g.median_ratio(a, 2), 1, 0.02);
    EXPECT_NEAR(g.median_ratio(a, 3), 1.5, 0.04);
    EXPECT_NEAR(g.median_ratio(a, 1), 0.5, 0.03);
    EXPECT_NEAR(g.median_ratio(a, 2, "X"), 1, 0.03);  // no autosome, but it gets ratios
    for (const std::string& name : g.names) {
        const std::vector<float> r = a.chr(name).getRatio();
        ASSERT_EQ(r.size(), 400u);
        // Too little sequence; on chromosome 4 the threshold tests mappability, which is high.
        for (int i = 7; i < 400; i += 50) {
            if (name == "4") {
                if (i > 20) {
                    EXPECT_NEAR(r[i], 1, 0.3) << i;
                }
            } else {
                EXPECT_EQ(r[i], -1) << name << " " << i;
            }
        }
    }
    // Reads in windows without sequence are no ratio and no fit point.
    const std::vector<float> r4 = a.chr("4").getRatio();
    for (int i = 0; i < 20; i++) EXPECT_EQ(r4[i], -1) << i;
    EXPECT_NEAR(g.median_ratio(a, 2, "4"), 1, 0.03);

    // A second GC pass over ratios that still carry a GC bias (here 1 / (4 GC)) removes it.
    const double bias[] = {4, 0};
    for (CNAssignerChr& chr : a.profiles()) chr.recalculateRatio(bias, 1);
    EXPECT_LT(g.median_ratio(a, 2), 0.7);
    captured_stdout([&] { done = a.recalculateRatioUsingCG(3, true, 0.35f, 0.55f); });
    EXPECT_TRUE(done);
    EXPECT_NEAR(g.median_ratio(a, 2), 1, 0.02);
    EXPECT_NEAR(g.median_ratio(a, 3), 1.5, 0.04);
}

TEST(Normalisation, AgainstTheControl)
{
    tuning_scope tuning(0.85, false);
    const genome control(9, 1, nullptr, false);
    const std::vector<float> shape = all_gc(control);
    // The same windows with other noise, 1.3 times the depth and the planted copy numbers.
    const genome sample(10, 1.3, &shape);
    TestAnalyzer s, c;
    sample.fill(s);
    control.fill(c);
    bool done = false;
    const std::string out = captured_stdout([&] { done = s.calculateRatio(c, 1, false); });
    EXPECT_TRUE(done);
    EXPECT_EQ(out.compare(0, 31, "Initial guess for polynomial:\nY"), 0) << out;
    EXPECT_NEAR(sample.median_ratio(s, 2), 1, 0.03);
    EXPECT_NEAR(sample.median_ratio(s, 3), 1.5, 0.05);
    EXPECT_NEAR(sample.median_ratio(s, 1), 0.5, 0.04);

    // After GC fits of both, the division by the control's ratio is exact, and an XY sample's X
    // ratios are halved.
    captured_stdout([&] {
        s.calculateRatioUsingCG(3, true, 0.35f, 0.55f);
        c.calculateRatioUsingCG(3, true, 0.35f, 0.55f);
    });
    std::vector<std::vector<float>> before, reference;
    for (const std::string& name : sample.names) {
        before.push_back(s.chr(name).getRatio());
        reference.push_back(c.chr(name).getRatio());
    }
    s.setSexText("XY");
    s.calculateRatioUsingCG(c);
    for (size_t k = 0; k < sample.names.size(); k++) {
        const std::vector<float> after = s.chr(sample.names[k]).getRatio();
        for (size_t i = 0; i < after.size(); i++) {
            float want = reference[k][i] > 0 ? before[k][i] / reference[k][i] : -1;
            if (before[k][i] == -1 || want < 0) want = -1;
            if (sample.names[k] == "X" && want != -1) want /= 2;
            ASSERT_EQ(after[i], want) << sample.names[k] << " " << i;
        }
    }

    TestAnalyzer lacking;
    lacking.addCounts("1", 1000, {1, 2});
    EXPECT_THROW(s.calculateRatioUsingCG(lacking), const char*);
}

TEST(Normalisation, FitsThatCannotRun)
{
    tuning_scope tuning(0.85, false);
    const genome g(5);
    TestAnalyzer a;
    g.fill(a);
    for (int degree : {11, 0}) {
        EXPECT_EXIT(a.calculateRatioUsingCG(degree, true, 0.35f, 0.55f), testing::ExitedWithCode(255),
                    "^polynomial degree should be < 10\n$");
        EXPECT_EXIT(a.recalculateRatioUsingCG(degree, true, 0.35f, 0.55f), testing::ExitedWithCode(255),
                    "^polynomial degree should be < 10\n$");
        EXPECT_EXIT(a.calculateRatio(a, degree, true), testing::ExitedWithCode(255),
                    "^polynomial degree should be < 10\n$");
    }
    captured_stdout([&] { a.calculateRatioUsingCG(10, true, 0.35f, 0.55f); });  // 12 grid points
    EXPECT_NEAR(g.median_ratio(a, 2), 1, 0.03);

    // No window qualifies for the EM fit: every ratio profile becomes all missing.
    TestAnalyzer thin;
    thin.addCounts("1", 1000, std::vector<float>(50, 100));
    for (int i = 0; i < 50; i++) {
        thin.chr("1").addToCGcontent(0.3f + 0.006f * i);
        thin.chr("1").addToNonNpercent(0.5f);
    }
    thin.setPloidy(2);
    std::string err;
    bool done = true;
    captured_stdout([&] { done = thin.calculateRatioUsingCG(1, true, 0.35f, 0.55f); }, &err);
    EXPECT_FALSE(done);
    EXPECT_EQ(err, "Error in linear regression, code: -1\nError : EM => unable to  normalized\n");
    EXPECT_EQ(thin.chr("1").getRatio(), std::vector<float>(50, -1));
    // The second GC pass finds ratios on the grid but, again, no window for its EM fit.
    thin.setAllNormal();
    captured_stdout([&] { done = thin.recalculateRatioUsingCG(1, true, 0.35f, 0.55f); }, &err);
    EXPECT_FALSE(done);
    EXPECT_EQ(err, "Error in linear regression, code: -1\nError in EM => unable to normalized \n");
    // A flat control leaves no spread to fit against: both ends of the grid (70 and 130, then
    // 90 and 110) are probed and missed before the run stops.
    const std::string miss =
        " in the reference sample \n window is small\\? try with coefficientOfVariation=0\\.05\\? \n";
    std::string probes;
    for (const char* v : {"70", "130", "90", "110"})
        probes += std::string("Warning: no reads in windows with the Read Count around ") + v + miss;
    EXPECT_EXIT(thin.calculateRatio(thin, 1, true), testing::ExitedWithCode(255),
                "^" + probes + "Error: variation in read count per window is low\\.\n$");
}

TEST(Normalisation, MedianOperations)
{
    TestAnalyzer a;
    // GC values avoid 0.39-0.41: the grid point 0.40 takes the wider interval.
    const float gc[] = {0.35f, 0.37f, 0.42f, 0.45f, 0.5f, 0.55f, 0.45f, 0.45f};
    const std::vector<float> counts = {10, 20, 30, 40, 50, 60, 0, 44};
    a.addCounts("1", 1000, counts);
    a.addCounts("Xq", 1000, {1000, 1000});
    for (float v : gc) a.chr("1").addToCGcontent(v);
    a.chr("Xq").addToCGcontent(0.45f);
    a.chr("Xq").addToCGcontent(0.45f);
    std::string err;
    float m = 0;
    captured_stdout([&] { m = a.calculateMedianAround(0.01f, 0.40f); }, &err);
    EXPECT_EQ(err, "Error: no reads in windows with the GC-content 0.4 with interval 0.01, trying 0.04\n");
    EXPECT_EQ(m, 25);                                      // 0.37 and 0.42
    EXPECT_EQ(a.calculateMedianAround(0.01f, 0.45f), 42);  // count 0 left out, X never counted
    EXPECT_EXIT(a.calculateMedianAround(0.01f, 0.9f), testing::ExitedWithCode(255),
                "with interval 0.01, trying 0.04\nError: no reads in windows with the GC-content 0.9 with interval "
                "0.04\n$");
    EXPECT_EQ(a.calculateMedianReadCountPerWindow(), 40);
    EXPECT_EXIT(a.calculateMedianRatioAround(0.01f, 0.45f), testing::ExitedWithCode(255),
                "^Error: no reads in windows with the GC-content  0.45\nUnable to proceed..\n$");

    TestAnalyzer control;
    control.addCounts("1", 1000, {100, 101, 150, 99, 100, 0, 0, 0});
    control.addCounts("Xq", 1000, {100, 100});
    EXPECT_EQ(a.calculateMedianAround(control, 1, 100), 30);  // windows 0, 1, 3, 4
    captured_stdout([&] { EXPECT_EQ(a.calculateMedianAround(control, 1, 500), -1); }, &err);
    EXPECT_EQ(err,
              "Warning: no reads in windows with the Read Count around 500 in the reference sample \n"
              " window is small? try with coefficientOfVariation=0.05? \n");

    TestAnalyzer empty;
    empty.addCounts("1", 1000, {0, 0});
    EXPECT_EXIT(empty.calculateMedianReadCountPerWindow(), testing::ExitedWithCode(255),
                "^Error: no windows with reads\n$");

    EXPECT_EQ(a.getChrCopyNumber("Xq").getValues(), (std::vector<float>{1000, 1000}));
    EXPECT_THROW(a.getChrCopyNumber("Y"), const char*);
    EXPECT_EQ(a.getMedianCopyNumber(), 42);  // all ten counts
    EXPECT_EQ(a.calculateNormalizationConstant(control), 42 / 100.0f);
}

TEST(Normalisation, ContaminationPloidyAndAllNormal)
{
    TestAnalyzer a;
    a.addCounts("1", 1000, {10, 10, -1});
    a.addCounts("X", 1000, {10, 10});
    for (CNAssignerChr& chr : a.profiles())
        for (int i = 0; i < chr.getLength(); i++) chr.addToNonNpercent(i == 1 ? 0 : 1);
    a.setAllNormal();
    EXPECT_EQ(a.chr("1").getRatio(), (std::vector<float>{1, -1, -1}));
    EXPECT_EQ(a.getMedianRatio(), 1);
    a.setPloidy(3);
    EXPECT_EQ(a.ploidy(), 3);

    for (float bad : {0.0f, 1.0f, -0.2f}) {
        EXPECT_EXIT(a.recalculateRatio(bad), testing::ExitedWithCode(255),
                    "^contamination should be between 0 and 1\n$");
    }
    a.setSexText("XY");
    a.recalculateRatio(0.3f);
    // Autosomes: (1 - 0.3) / 0.7 = 1; X of an XY sample has the normal level 0.5.
    EXPECT_EQ(a.chr("1").getRatio(), (std::vector<float>{(1 - 0.3f) / (1 - 0.3f), -1, -1}));
    EXPECT_EQ(a.chr("X").getRatio(), (std::vector<float>{(1 - 0.5f * 0.3f) / (1 - 0.3f), -1}));
}
