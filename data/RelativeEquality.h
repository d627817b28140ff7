#pragma once
// Geometry values (matrices, positions) compare equal to a relative precision of 1e-12: the squared
// norm of the difference may be at most 1e-24 times the smaller squared norm. A zero value
// therefore equals only another zero value, and a NaN never equals anything.
#include <Eigen/Core>

#include <algorithm>

namespace Kestrion::CT
{
	template <class A, class B>
	bool relativelyEqual(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b)
	{
		const double difference = (a - b).squaredNorm();
		return difference <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
	}
}
