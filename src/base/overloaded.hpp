#pragma once
// One visitor made of several lambdas, for std::visit over a variant:
// std::visit(base::overloaded{[](const A&) {...}, [](const B&) {...}}, value).

namespace ryn::base {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace ryn::base
