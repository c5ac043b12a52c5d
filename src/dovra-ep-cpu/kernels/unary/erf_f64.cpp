#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace dovra::ep_cpu {
namespace {

constexpr double kErx = 8.45062911510467529297e-01;
constexpr double kEfx8 = 1.02703333676410069053e+00;
// |x| < 0.84375: x + x * P(z) / Q(z), z = x^2.
constexpr double kPp[] = {1.28379167095512558561e-01, -3.25042107247001499370e-01,
                          -2.84817495755985104766e-02, -5.77027029648944159157e-03,
                          -2.37630166566501626084e-05};
constexpr double kQq[] = {3.97917223959155352819e-01, 6.50222499887672944485e-02,
                          5.08130628187576562776e-03, 1.32494738004321644526e-04,
                          -3.96022827877536812320e-06};
// 0.84375 <= |x| < 1.25: erx + P(s) / Q(s), s = |x| - 1.
constexpr double kPa[] = {-2.36211856075265944077e-03, 4.14856118683748331666e-01,
                          -3.72207876035701323847e-01, 3.18346619901161753674e-01,
                          -1.10894694282396677476e-01, 3.54783043256182359371e-02,
                          -2.16637559486879084300e-03};
constexpr double kQa[] = {1.06420880400844228286e-01, 5.40397917702171048937e-01,
                          7.18286544141962662868e-02, 1.26171219808761642112e-01,
                          1.36370839120290507362e-02, 1.19844998467991074170e-02};
// 1.25 <= |x| < 1/0.35: erfc = exp(-x^2 - 0.5625 + R(s) / S(s)) / |x|, s = 1/x^2.
constexpr double kRa[] = {-9.86494403484714822705e-03, -6.93858572707181764372e-01,
                          -1.05586262253232909814e+01, -6.23753324503260060396e+01,
                          -1.62396669462573470355e+02, -1.84605092906711035994e+02,
                          -8.12874355063065934246e+01, -9.81432934416914548592e+00};
constexpr double kSa[] = {1.96512716674392571292e+01, 1.37657754143519042600e+02,
                          4.34565877475229228821e+02, 6.45387271733267880336e+02,
                          4.29008140027567833386e+02, 1.08635005541779435134e+02,
                          6.57024977031928170135e+00, -6.04244152148580987438e-02};
// 1/0.35 <= |x| < 6.
constexpr double kRb[] = {-9.86494292470009928597e-03, -7.99283237680523006574e-01,
                          -1.77579549177547519889e+01, -1.60636384855821916062e+02,
                          -6.37566443368389627722e+02, -1.02509513161107724954e+03,
                          -4.83519191608651397019e+02};
constexpr double kSb[] = {3.03380607434824582924e+01, 3.25792512996573918826e+02,
                          1.53672958608443695994e+03, 3.19985821950859553908e+03,
                          2.55305040643316442583e+03, 4.74528541206955367215e+02,
                          -2.24409524465858183362e+01};

// c[0] + s * (c[1] + s * (... c[N-1])).
template <size_t N>
double poly(const double (&c)[N], double s) {
  double r = c[N - 1];
  for (size_t i = N - 1; i-- > 0;) r = c[i] + s * r;
  return r;
}

// 1 + s * (c[0] + s * (c[1] + ...)).
template <size_t N>
double poly_one(const double (&c)[N], double s) {
  return 1.0 + s * poly(c, s);
}

}  // namespace

double erf_f64(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int32_t hx = static_cast<int32_t>(bits >> 32);
  uint32_t ix = static_cast<uint32_t>(hx) & 0x7fffffffu;
  if (ix >= 0x7ff00000u) {  // inf or NaN
    double i = static_cast<double>((static_cast<uint32_t>(hx) >> 31) << 1);
    return (1.0 - i) + 1.0 / x;
  }
  if (ix < 0x3feb0000u) {  // |x| < 0.84375
    if (ix < 0x3e300000u) return 0.125 * (8.0 * x + kEfx8 * x);  // |x| < 2^-28
    double z = x * x;
    return x + x * (poly(kPp, z) / poly_one(kQq, z));
  }
  if (ix < 0x3ff40000u) {  // |x| < 1.25
    double s = std::fabs(x) - 1.0;
    double q = poly(kPa, s) / poly_one(kQa, s);
    return hx >= 0 ? kErx + q : -kErx - q;
  }
  if (ix >= 0x40180000u) return hx >= 0 ? 1.0 : -1.0;  // |x| >= 6
  double ax = std::fabs(x);
  double s = 1.0 / (ax * ax);
  double ratio = ix < 0x4006db6eu ? poly(kRa, s) / poly_one(kSa, s)
                                  : poly(kRb, s) / poly_one(kSb, s);
  // z is |x| with its low word cleared, so z * z is exact.
  double z = std::bit_cast<double>(std::bit_cast<uint64_t>(ax) & 0xffffffff00000000ull);
  double r = std::exp(-z * z - 0.5625) * std::exp((z - ax) * (z + ax) + ratio);
  return hx >= 0 ? 1.0 - r / ax : r / ax - 1.0;
}

}  // namespace dovra::ep_cpu
