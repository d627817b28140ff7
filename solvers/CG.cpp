/*
 * Solves the least-squares problem by conjugate gradients without ever forming A^T A: each product
 * is a forward pass into projection space followed by an adjoint pass back. The setup derives the
 * residual r and first direction p from the current volume, then the loop body carries r, p and
 * the squared residual norm rsold from one iteration to the next. An operator or assignment
 * failure ends the solve with its status.
 */
#include "solvers/CG.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "operators/OutputUpdate.h"
#include "solvers/Functional.h"

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* category = "CT.Solver.CG";

		/// Sum over all voxels of all images of the first channel of a reduction.
		double first(const Eigen::VectorXd& perChannel) { return perChannel.size() > 0 ? perChannel[0] : 0.0; }

		bool assign(SharedImageSet& target, const auto& expression) { return ImageMath::SetLeaf(target).assign(expression); }
	}

	CG::CG(OptimizationProblem& problem)
		: IterativeSolver(problem)
	{
	}

	CG::~CG() = default;

	bool CG::isCompatible(const OptimizationProblem& problem)
	{
		if (!detail::hasLinearGradient(problem))
			return false;
		const auto& terms = problem.regTerms();
		// Only enabled terms count, so a term that AsdPocs has switched off does not fail this
		// test.
		return std::none_of(terms.begin(), terms.end(), [](const OptimizationProblem::RegTerm& t) { return t.enabled; });
	}

	namespace detail
	{
		std::optional<LinearDataTerm> linearDataTerm(const OptimizationProblem& problem, bool compatible, const char* category, const char* solver)
		{
			const LinearResidual* residual = problem.dataTerm() ? problem.dataTerm()->residual() : nullptr;
			if (!compatible || !residual || !residual->A() || !residual->b())
			{
				Log::log(Log::Error, category, std::string("Problem not suitable for ") + solver + ".");
				return std::nullopt;
			}
			// The solvers narrow b's frame selection to their subsets; the loop restores it.
			return LinearDataTerm{*residual->A(), const_cast<SharedImageSet&>(*residual->b())};
		}
	}

	Status CG::solveImpl(Progress* progress)
	{
		const auto term = detail::linearDataTerm(problem(), isCompatible(problem()), category, "CG");
		if (!term)
			return Status::Failed;
		const LinearOperator& A = term->A;
		const SharedImageSet& b = term->b;
		SharedImageSet& x = problem().currentSolution();

		// Volume-shaped work buffers are Float whatever the type of x, and each is written before
		// it is first read.
		auto r = detail::cloneContainer(x, PixelType::Float);
		auto p = detail::cloneContainer(x, PixelType::Float);
		auto q = detail::cloneContainer(x, PixelType::Float);
		auto g = detail::cloneContainer(x, PixelType::Float);
		auto Ax = detail::cloneContainer(b, PixelType::Float);
		// A p has b's shape; one set serves every iteration.
		auto Ap = detail::cloneContainer(b, PixelType::Float);

		const auto leaf = [](const SharedImageSet& s) { return detail::readLeaf(s); };
		// A failed pass leaves stale buffers behind: the iterates built from them would look valid.
		if (const Status s = A.apply(leaf(x), x, *Ax); s != Status::Success)
			return s;
		if (const Status s = A.applyAdjoint(leaf(*Ax), *Ax, *q); s != Status::Success)
			return s;
		if (const Status s = A.applyAdjoint(leaf(b), b, *g); s != Status::Success)
			return s;
		// The loop needs only Ap, so this projection-sized buffer is released before iterating.
		Ax.reset();
		// r = A^T b - A^T A x, so a non-zero starting volume is continued from, not discarded.
		if (!assign(*r, leaf(*g) - leaf(*q)) || !assign(*p, leaf(*r)))
			return Status::Failed;
		g.reset();
		double rsold = first(leaf(*r).squaredl2Norm());

		double alpha = 0.0, beta = 0.0;
		return runIterations(
		    [&](int) {
			    // Converged exactly: another step would divide by zero and fill the volume with NaN.
			    if (!(rsold > 0.0) || !std::isfinite(rsold))
				    return Status::Success;
			    if (const Status s = A.apply(leaf(*p), *p, *Ap); s != Status::Success)
				    return s;
			    if (const Status s = A.applyAdjoint(leaf(*Ap), *Ap, *q); s != Status::Success)
				    return s;
			    // With a matching adjoint this is |A p|^2; zero means that A does not see the
			    // direction p.
			    const double pq = first((leaf(*p) * leaf(*q)).sum());
			    if (!(pq > 0.0) || !std::isfinite(pq))
			    {
				    // Makes the guard at the top turn every later iteration into a no-op.
				    rsold = 0.0;
				    return Status::Success;
			    }
			    // With A = 2, b = 6 and x = 0: r = p = 12, rsold = 144, q = 48 and pq = 576, so
			    // alpha = 0.25 and x becomes 3, the exact solution.
			    alpha = rsold / pq;
			    // Wrapped by reference: bt is built before beta is recomputed below, yet the
			    // direction update needs the new value.
			    const ImageMath::Scalar<double&> a(alpha), bt(beta);
			    if (!assign(x, leaf(x) + a * leaf(*p)) || !assign(*r, leaf(*r) - a * leaf(*q)))
				    return Status::Failed;
			    const double rsnew = first(leaf(*r).squaredl2Norm());
			    beta = rsnew / rsold;
			    rsold = rsnew;
			    if (!assign(*p, leaf(*r) + bt * leaf(*p)))
				    return Status::Failed;
			    return Status::Success;
		    },
		    progress);
	}
}
