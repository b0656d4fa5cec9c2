// _smoothstep: the weight that carries a curve from its main model to its
// linear companion. Written as the polynomial sum it is, term by term in
// increasing order, so that numpy rounds each step as it always does.
#include "curve/mos_utils/bodies.hpp"

namespace zemlon::mos_utils {

using namespace ops;

py::object smoothstep(const Call& c) {
  py::handle x = c[0], x_min = c[1], x_max = c[2], N = c[3];
  py::object clip = c.name("np").attr("clip");
  py::object span = sub(x, x_min);
  py::object width = sub(x_max, x_min);
  py::object t = call(clip, truediv(span, width), integer(0), integer(1));

  py::object zero = integer(0), one = integer(1), two = integer(2);
  py::object result = zero;
  py::object stop = add(N, one);
  for (py::handle n : call(c.name("range"), zero, stop)) {
    // comb(N + n, n) * comb(2 * N + 1, N - n) * (-t) ** n, evaluated left to right
    py::object comb = c.name("comb");
    py::object n_up = add(N, n);
    py::object first = call(comb, n_up, n);
    comb = c.name("comb");
    py::object order = add(mul(two, N), one);
    py::object n_down = sub(N, n);
    py::object second = call(comb, order, n_down);
    py::object coeff = mul(first, second);
    py::object base = neg(t);
    py::object term = mul(coeff, power(base, n));
    result = iadd(result, term);
  }
  return mul(result, power(t, add(N, one)));
}

}  // namespace zemlon::mos_utils
