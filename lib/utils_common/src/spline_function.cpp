// SplineFunction has a unit of its own because Eigen's spline module is the costliest include of this
// module: only this unit compiles it.
#include "vexlar/common/numeric.hpp"

#include <algorithm>
#include <numeric>

#include <Eigen/Core>
#include <unsupported/Eigen/Splines>

namespace vexlar::common {

struct SplineFunction::fitted {
    Eigen::Spline<double, 1> curve;
};

SplineFunction::SplineFunction(Eigen::VectorXd const& x, Eigen::VectorXd const& y)
    : x_min(x.minCoeff()), x_max(x.maxCoeff()) {
    // The fitting takes the samples in the order of their parameters, so they go in ascending x.
    std::vector<Eigen::Index> order(static_cast<std::size_t>(x.size()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return x[a] < x[b]; });
    Eigen::RowVectorXd parameters(x.size()), values(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        parameters[i] = scaled(x[order[static_cast<std::size_t>(i)]]);
        values[i] = y[order[static_cast<std::size_t>(i)]];
    }
    auto const degree = std::min<Eigen::DenseIndex>(x.size() - 1, 3);
    spline = std::make_shared<fitted const>(
        fitted{Eigen::SplineFitting<Eigen::Spline<double, 1>>::Interpolate(values, degree, parameters)});
}

double SplineFunction::operator()(double x) const { return spline->curve(scaled(x))(0); }

double SplineFunction::scaled(double x) const { return (x - x_min) / (x_max - x_min); }

}  // namespace vexlar::common
