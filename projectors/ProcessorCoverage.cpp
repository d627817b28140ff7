#include "projectors/ProcessorCoverage.h"
#include "projectors/ProcessorRowVoxel.h"
#include "projectors/ProcessorVectorUnits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

namespace Kestrion::CT::detail
{
	namespace
	{
		bool s_coverageWithoutBackprojection = true;

		/// The longest series taken; a frame that needs more takes its interval voxel by voxel.
		constexpr int coverageMaxDegree = 24;
		/// The series' remainder on the row against the frame's least value there: far below the
		/// floats' rounding of the frame's value in the backprojection (about 1e-7).
		constexpr double coverageTolerance = 1e-9;
		/// Pixel coordinates within this of a break of the share are worked out voxel by voxel:
		/// well beyond the floats' rounding of them (about 1e-4 pixels on a detector of 1000).
		constexpr double coverageMargin = 0.01;

		/// One frame's constants along one row, in the backprojection's floats.
		struct CoverageRow
		{
			float hx, hy, hw, dhx, dhy, dhw, dx, ddx, dyz, scale, reference;
		};

		/// What the frame adds at voxel x of the row, in the backprojection's own arithmetic.
		inline float coverageVoxel(const CoverageRow& f, int x, float px, float py, bool nearest, bool iso)
		{
			const auto [w, cu, cv, voxelWeight] = rowVoxel(f, static_cast<float>(x));
			float weight = voxelWeight;
			if (iso)
			{
				const float q = w * f.reference;
				weight = voxelWeight * (q * q);
			}
			return weight * (rowShare(cu, px, nearest) * rowShare(cv, py, nearest));
		}

		/// An interval of the row's x, narrowed by linear conditions.
		struct CoverageSpan
		{
			double lo, hi;
			/// Keeps the x where a + b x >= 0.
			void keep(double a, double b)
			{
				if (b > 0.0)
					lo = std::max(lo, -a / b);
				else if (b < 0.0)
					hi = std::min(hi, -a / b);
				else if (!(a >= 0.0))
					hi = -std::numeric_limits<double>::infinity();
			}
			/// Keeps the x where lo <= (a + b x) / (c + d x) <= hi, for c + d x > 0 on the span.
			void keepRatio(double a, double b, double c, double d, double low, double high)
			{
				keep(a - low * c, b - low * d);
				keep(high * c - a, high * d - b);
			}
			/// The voxels in the span: [first, last], empty where last < first.
			std::pair<int, int> voxels() const
			{
				if (!(lo <= hi))
					return {0, -1};
				return {static_cast<int>(std::ceil(lo)), static_cast<int>(std::floor(hi))};
			}
		};

		/// binom(n, r) as a double, for the series' remainder bound.
		double coverageBinomial(int n, int r)
		{
			double b = 1.0;
			for (int i = 1; i <= r; ++i)
				b = b * (n - r + i) / i;
			return b;
		}

		/// The coefficients are at most f(0) binom(n + k + 1, k + 1) R^-n (the square root's two
		/// factors each contribute at most R^-n, the power of the linear factor binom(n + k - 1, n)
		/// R^-n), so the remainder after degree n is at most f(0) binom(n + k + 2, k + 1)
		/// R^-(n + 1) / (1 - q), q = (n + k + 3) / ((n + 2) R) the ratio of the bound's terms; and
		/// f is at least f(0) (1 - 1/R) / (1 + 1/R)^k on [-1, 1]. Whether degree n will do at R.
		bool coverageDegreeDoes(int n, int k, double R)
		{
			const double inverseR = 1.0 / R;
			const double q = (n + k + 3.0) / ((n + 2.0) * R);
			const double least = (1.0 - inverseR) / std::pow(1.0 + inverseR, k);
			return q < 1.0 && coverageBinomial(n + k + 2, k + 1) * std::pow(inverseR, n + 1) / (1.0 - q) <= coverageTolerance * least;
		}

		/// Per power k (1 or 3) and degree, the square of the least distance of the singularities
		/// (in half rows) from which that degree will do: the bound falls with R, so it is found
		/// once by bisection, and each frame's degree is then a look-up.
		struct CoverageDegrees
		{
			double squaredFrom[2][coverageMaxDegree + 1];
			/// 1 / (j + 1), for the series' recurrence.
			double reciprocal[coverageMaxDegree + 2];
			CoverageDegrees()
			{
				for (int p = 0; p < 2; ++p)
					for (int n = 0; n <= coverageMaxDegree; ++n)
					{
						const int k = p == 0 ? 1 : 3;
						double lo = 1.5, hi = 1e12;
						if (coverageDegreeDoes(n, k, lo))
							hi = lo;
						for (int i = 0; i < 200 && hi - lo > 1e-9 * hi; ++i)
						{
							const double mid = std::sqrt(lo * hi);
							(coverageDegreeDoes(n, k, mid) ? hi : lo) = mid;
						}
						squaredFrom[p][n] = hi * hi;
					}
				for (int j = 0; j <= coverageMaxDegree + 1; ++j)
					reciprocal[j] = 1.0 / (j + 1);
			}
		};

		const CoverageDegrees& coverageDegrees()
		{
			static const CoverageDegrees degrees;
			return degrees;
		}

		/// One frame's density on its interval of a row, C sqrt(p0 + p1 t + p2 t^2) / (l0 + l1 t)^k,
		/// its interval [first, last] and the degree its series is taken to.
		struct CoverageTerm
		{
			double C, p0, p1, p2, l0, l1;
			int first, last, degree;
		};

		/// The degree to which the Taylor series of the term about t = 0 must be taken for its
		/// remainder on [-1, 1] to be below the tolerance against the term's least value there;
		/// -1 where no degree up to the cap will do.
		int coverageDegree(const CoverageDegrees& table, const CoverageTerm& term, int k, int& hint)
		{
			if (!(term.p0 > 0.0) || !(term.l0 > 0.0))
				return -1;
			// The nearest singularities: the zeros of the quadratic (a conjugate pair, or a double
			// zero where the row's line meets the source), at |t|^2 = p0 / p2, and of the linear
			// factor. R >= from is asked of their squares, without a division.
			const double l0 = term.l0 * term.l0, l1 = term.l1 * term.l1;
			const double* from = table.squaredFrom[k == 1 ? 0 : 1];
			const auto passes = [&](int degree) { return term.p0 >= from[degree] * term.p2 && l0 >= from[degree] * l1; };
			// The least degree whose bound R passes (`from` falls with the degree), from the
			// previous frame's, which lies close: the frames' distances change little from one
			// to the next.
			if (!passes(coverageMaxDegree))
				return -1;
			int degree = hint;
			while (degree < coverageMaxDegree && !passes(degree))
				++degree;
			while (degree > 0 && passes(degree - 1))
				--degree;
			hint = degree;
			return degree;
		}

		/// Terms worked out at once: their series' recurrences run side by side, frame by frame
		/// within each degree, so that each waits on no other's last step.
		constexpr int coverageBatch = 32;

		/// The series of terms[0, count) to degree `top`: c[j][n] the coefficient of t^j of term n.
		/// sqrt(P): P s' = P' s / 2 gives (j + 1) p0 s_(j+1) = (1/2 - j) p1 s_j + (2 - j) p2 s_(j-1);
		/// then g L^k = s.
		KESTRION_ROW_CLONES void coverageSeries(const CoverageDegrees& table, const CoverageTerm* terms, int count, int k, int top, double (*s)[coverageBatch],
		                    double (*c)[coverageBatch])
		{
			// The terms' factors laid out frame by frame, so that each degree's loop over the
			// frames runs in vector lanes.
			double inverseP0[coverageBatch], inverseL[coverageBatch], p1[coverageBatch], p2[coverageBatch], r1[coverageBatch], r2[coverageBatch],
			    r3[coverageBatch];
			for (int n = 0; n < count; ++n)
			{
				const CoverageTerm& t = terms[n];
				s[0][n] = t.C * std::sqrt(t.p0);
				inverseP0[n] = 1.0 / t.p0;
				p1[n] = t.p1;
				p2[n] = t.p2;
				// L^k's coefficients beyond the first, over the first.
				const double r = t.l1 / t.l0;
				inverseL[n] = k == 1 ? 1.0 / t.l0 : 1.0 / (t.l0 * t.l0 * t.l0);
				r1[n] = k == 1 ? r : 3.0 * r;
				r2[n] = 3.0 * r * r;
				r3[n] = r * r * r;
			}
			for (int n = 0; n < count; ++n)
				s[1][n] = 0.5 * p1[n] * s[0][n] * inverseP0[n];
			for (int j = 1; j < top; ++j)
			{
				const double a = 0.5 - j, b = 2.0 - j, reciprocal = table.reciprocal[j];
				for (int n = 0; n < count; ++n)
					s[j + 1][n] = (a * p1[n] * s[j][n] + b * p2[n] * s[j - 1][n]) * (inverseP0[n] * reciprocal);
			}
			// g = s / L^k: g_j = s_j / (L^k)_0 - sum_i ((L^k)_i / (L^k)_0) g_(j-i).
			for (int j = 0; j <= top; ++j)
			{
				const double* g1 = j >= 1 ? c[j - 1] : nullptr;
				const double* g2 = j >= 2 ? c[j - 2] : nullptr;
				const double* g3 = j >= 3 ? c[j - 3] : nullptr;
				double* g = c[j];
				if (j == 0)
					for (int n = 0; n < count; ++n)
						g[n] = s[0][n] * inverseL[n];
				else if (k == 1 || j == 1)
					for (int n = 0; n < count; ++n)
						g[n] = s[j][n] * inverseL[n] - r1[n] * g1[n];
				else if (j == 2)
					for (int n = 0; n < count; ++n)
						g[n] = s[j][n] * inverseL[n] - r1[n] * g1[n] - r2[n] * g2[n];
				else
					for (int n = 0; n < count; ++n)
						g[n] = s[j][n] * inverseL[n] - r1[n] * g1[n] - r2[n] * g2[n] - r3[n] * g3[n];
			}
		}
	}

	namespace
	{
		/// acc[v] += the polynomial c (of the given degree) at t[v], for v in [from, to); a voxel
		/// at a time for each coefficient, so that the voxels' evaluations run side by side.
		KESTRION_ROW_CLONES void coverageEvaluate(const double* c, int degree, const double* t, int from, int to, double* scratch, float* acc)
		{
			const int n = to - from;
			const double* tv = t + from;
			for (int v = 0; v < n; ++v)
				scratch[v] = c[degree];
			for (int j = degree - 1; j >= 0; --j)
			{
				const double cj = c[j];
				for (int v = 0; v < n; ++v)
					scratch[v] = scratch[v] * tv[v] + cj;
			}
			float* out = acc + from;
			for (int v = 0; v < n; ++v)
				out[v] += static_cast<float>(scratch[v]);
		}
	}

	void setCoverageWithoutBackprojection(bool on) { s_coverageWithoutBackprojection = on; }
	bool coverageWithoutBackprojection() { return s_coverageWithoutBackprojection; }

	void addProcessorCoverage(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume, const Eigen::Vector2d& pixels,
	                          double constant, bool nearest, int firstSlice, int slices, float* out, bool atIsocentre)
	{
		const int width = volume.size.x(), height = volume.size.y();
		if (width < 1 || height < 1 || slices < 1)
			return;
		const float px = static_cast<float>(pixels.x()), py = static_cast<float>(pixels.y());
		const double sx = volume.spacing.x();
		const double x0 = 0.5 * sx - 0.5 * volume.extent.x();
		const int k = atIsocentre ? 1 : 3;
		// The share's breaks: where it is 1 within the margin, and beyond which it is 0.
		const double m = coverageMargin;
		const double insideLowU = nearest ? -0.5 + m : m, insideHighU = nearest ? pixels.x() - 0.5 - m : pixels.x() - 1.0 - m;
		const double insideLowV = nearest ? -0.5 + m : m, insideHighV = nearest ? pixels.y() - 0.5 - m : pixels.y() - 1.0 - m;
		const double outsideLowU = nearest ? -0.5 - m : -1.0 - m, outsideHighU = nearest ? pixels.x() - 0.5 + m : pixels.x() + m;
		const double outsideLowV = nearest ? -0.5 - m : -1.0 - m, outsideHighV = nearest ? pixels.y() - 0.5 + m : pixels.y() + m;
		// The series run in t = (x - centre) / half, [-1, 1] over the row.
		const double centre = 0.5 * (width - 1), half = std::max(0.5 * (width - 1), 0.5), inverseHalf = 1.0 / half;
		const std::int64_t rows = std::int64_t(slices) * height;
		std::vector<double> along(static_cast<size_t>(width));
		for (int x = 0; x < width; ++x)
			along[size_t(x)] = (x - centre) * inverseHalf;
		constexpr int terms = coverageMaxDegree + 1;
		const CoverageDegrees& degrees = coverageDegrees();
#pragma omp parallel
		{
			// The frames' coefficients added where their intervals start and taken off after they
			// end, voxel by voxel; each entry goes back to zero once read.
			std::vector<double> differences(size_t(width + 1) * terms, 0.0);
			// How many intervals start and end at each voxel: where none is open the sums are
			// zero, not what is left of adding and taking off the frames' coefficients.
			std::vector<int> opened(size_t(width + 1), 0);
			std::vector<unsigned char> changed(size_t(width + 1), 0);
			std::vector<double> scratch(static_cast<size_t>(width));
			CoverageTerm pending[coverageBatch];
			double sqrtSeries[terms][coverageBatch], series[terms][coverageBatch];
#pragma omp for schedule(dynamic, 4)
			for (std::int64_t r = 0; r < rows; ++r)
			{
				const int zLocal = static_cast<int>(r / height), y = static_cast<int>(r % height);
				const int z = firstSlice + zLocal;
				const Eigen::Vector3d X(x0, (y + 0.5) * volume.spacing.y() - 0.5 * volume.extent.y(), (z + 0.5) * volume.spacing.z() - 0.5 * volume.extent.z());
				float* acc = out + r * width;
				int rowFirst = width, rowEnd = 0, rowDegree = -1, waiting = 0, degreeHint = 0;
				// The waiting terms' series into the difference array.
				const auto addPending = [&] {
					int top = 0;
					for (int n = 0; n < waiting; ++n)
						top = std::max(top, pending[n].degree);
					coverageSeries(degrees, pending, waiting, k, top, sqrtSeries, series);
					for (int n = 0; n < waiting; ++n)
					{
						const CoverageTerm& term = pending[n];
						double* start = differences.data() + size_t(term.first) * terms;
						double* end = differences.data() + size_t(term.last + 1) * terms;
						for (int j = 0; j <= term.degree; ++j)
						{
							start[j] += series[j][n];
							end[j] -= series[j][n];
						}
						++opened[size_t(term.first)];
						--opened[size_t(term.last + 1)];
						changed[size_t(term.first)] = changed[size_t(term.last + 1)] = 1;
						rowFirst = std::min(rowFirst, term.first);
						rowEnd = std::max(rowEnd, term.last + 1);
						rowDegree = std::max(rowDegree, term.degree);
					}
					waiting = 0;
				};
				for (const ProcessorBackprojectionFrame& frame : frames)
				{
					if (z < frame.firstSlice || z > frame.lastSlice)
						continue;
					const Eigen::Matrix4d& F = frame.constants;
					const double U0 = F.col(0).head<3>().dot(X) + F(3, 0), V0 = F.col(1).head<3>().dot(X) + F(3, 1), W0 = F.col(2).head<3>().dot(X) + F(3, 2);
					const double dU = F(0, 0) * sx, dV = F(0, 1) * sx, dW = F(0, 2) * sx;
					CoverageRow f;
					f.hx = static_cast<float>(U0);
					f.hy = static_cast<float>(V0);
					f.hw = static_cast<float>(W0);
					f.dhx = static_cast<float>(dU);
					f.dhy = static_cast<float>(dV);
					f.dhw = static_cast<float>(dW);
					// As the backprojection: a row wholly behind the source gets nothing.
					if (!(f.hw > 0.0f) && !(f.hw + (width - 1) * f.dhw > 0.0f))
						continue;
					const Eigen::Vector3d d = X - F.col(3).head<3>();
					f.dx = static_cast<float>(d.x());
					f.ddx = static_cast<float>(sx);
					f.dyz = static_cast<float>(d.y() * d.y() + d.z() * d.z());
					f.scale = static_cast<float>(constant * F(3, 3));
					f.reference = static_cast<float>(1.0 / frame.isocentreDepth);
					const auto exact = [&](int from, int to) {
						for (int x = std::max(from, 0); x <= std::min(to, width - 1); ++x)
							acc[x] += coverageVoxel(f, x, px, py, nearest, atIsocentre);
					};
					// Within `depth` of the focal plane the floats' h.z may differ in sign from
					// its value: those voxels (a few where the row reaches the plane) are worked
					// out one by one; beyond it, behind the source, nothing is added.
					const double depth = 1e-5 * (std::abs(W0) + std::abs(dW) * width);
					int ia = 0, ib = width - 1;
					// Mostly the whole row lies in front of the source and inside the field: its
					// ends tell, the coordinates running monotonically between them.
					const double W1 = W0 + dW * (width - 1);
					bool whole = W0 >= depth && W1 >= depth;
					if (whole)
					{
						const double inverse0 = 1.0 / W0, inverse1 = 1.0 / W1;
						const double u0 = U0 * inverse0, u1 = (U0 + dU * (width - 1)) * inverse1;
						const double v0 = V0 * inverse0, v1 = (V0 + dV * (width - 1)) * inverse1;
						const auto within = [](double c, double lo, double hi) { return c >= lo && c <= hi; };
						whole = within(u0, insideLowU, insideHighU) && within(u1, insideLowU, insideHighU) && within(v0, insideLowV, insideHighV) &&
						        within(v1, insideLowV, insideHighV);
					}
					if (!whole)
					{
						CoverageSpan front{0.0, width - 1.0};
						front.keep(W0 - depth, dW);
						CoverageSpan plane{0.0, width - 1.0};
						plane.keep(W0 + depth, dW);
						plane.keep(depth - W0, -dW);
						const auto [fa, fb] = front.voxels();
						auto [na, nb] = plane.voxels();
						if (fa <= fb)
						{
							if (dW > 0.0)
								nb = std::min(nb, fa - 1);
							else if (dW < 0.0)
								na = std::max(na, fb + 1);
							else
								nb = na - 1;
						}
						exact(na, nb);
						if (fa > fb)
							continue;
						// In front of the source the pixel coordinates run monotonically along the row.
						CoverageSpan reached = front, inside = front;
						reached.keepRatio(U0, dU, W0, dW, outsideLowU, outsideHighU);
						reached.keepRatio(V0, dV, W0, dW, outsideLowV, outsideHighV);
						inside.keepRatio(U0, dU, W0, dW, insideLowU, insideHighU);
						inside.keepRatio(V0, dV, W0, dW, insideLowV, insideHighV);
						const auto [za, zb] = reached.voxels();
						std::tie(ia, ib) = inside.voxels();
						ia = std::max({ia, za, 0});
						ib = std::min({ib, zb, width - 1});
						if (ia > ib)
						{
							exact(za, zb);
							continue;
						}
						exact(za, ia - 1);
						exact(ib + 1, zb);
					}
					// The density on [ia, ib]: C sqrt((a + b t)^2 + dyz) / (l0 + l1 t)^k.
					const double a = d.x() + sx * centre, b = sx * half;
					const double reference = 1.0 / frame.isocentreDepth;
					const double C = constant * F(3, 3) * (atIsocentre ? reference * reference : 1.0);
					CoverageTerm& term = pending[waiting];
					term = {C, a * a + d.y() * d.y() + d.z() * d.z(), 2.0 * a * b, b * b, W0 + dW * centre, dW * half, ia, ib, 0};
					term.degree = coverageDegree(degrees, term, k, degreeHint);
					if (term.degree < 0)
					{
						exact(ia, ib);
						continue;
					}
					if (++waiting == coverageBatch)
						addPending();
				}
				if (waiting > 0)
					addPending();
				if (rowFirst >= rowEnd)
					continue;
				// Between two voxels where intervals start or end the sums stay as they are.
				double sum[terms] = {};
				int open = 0;
				for (int x = rowFirst; x < rowEnd;)
				{
					double* entry = differences.data() + size_t(x) * terms;
					open += opened[size_t(x)];
					opened[size_t(x)] = 0;
					changed[size_t(x)] = 0;
					for (int j = 0; j <= rowDegree; ++j)
					{
						sum[j] = open > 0 ? sum[j] + entry[j] : 0.0;
						entry[j] = 0.0;
					}
					int next = x + 1;
					while (next < rowEnd && !changed[size_t(next)])
						++next;
					if (open > 0)
						coverageEvaluate(sum, rowDegree, along.data(), x, next, scratch.data(), acc);
					x = next;
				}
				std::fill(differences.data() + size_t(rowEnd) * terms, differences.data() + size_t(rowEnd) * terms + rowDegree + 1, 0.0);
				opened[size_t(rowEnd)] = 0;
				changed[size_t(rowEnd)] = 0;
			}
		}
	}
}
