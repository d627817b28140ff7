#pragma once
// What a reconstruction minimises over the volume x: f(x) = D(x) + sum of w_i R_i(x) over the
// enabled regularisation terms, D the data term (a functional of A x - b). Solvers see a
// reconstruction only through this class.
//
// A problem either owns its terms or is a view of another problem's terms: a view refers to the
// same data term, functionals and weights but keeps its own copy of the term list, so its enabled
// flags may differ. Solvers work on a view, which lets their handlers switch a term off without
// touching the caller's problem. Weights are read afresh in every eval, gradient and hessian.
//
// The functionals keep working sets inside their const operations: one problem serves one thread
// at a time.
#include "host/core/Configurable.h"
#include "operators/Status.h"

#include <list>
#include <memory>
#include <vector>

namespace Kestrion
{
	class Selection;
	class SharedImageSet;
	namespace ImageMath
	{
		class ExprBase;
	}
}

namespace Kestrion::CT
{
	class Functional;
	class LinearOperator;

	class OptimizationProblem : public Configurable
	{
	public:
		/// One entry of the term list that every computation walks.
		struct RegTerm
		{
			float* weight = nullptr;             ///< points into the owning problem's storage
			Functional* functional = nullptr;    ///< not owned through this record
			bool enabled = true;                 ///< false leaves the term out of value, gradient and Hessian
		};

		/// Storage of a term owned by a problem.
		struct RegTermOwning
		{
			float weight = 0.0f;
			std::unique_ptr<Functional> functional;
		};

		/// Owning: takes the data term and the terms over; every term starts enabled.
		OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm, std::list<RegTermOwning> regTerms);
		/// A view: refers to another problem's data term, functionals and weights, with its own copy
		/// of the term list. The viewed problem must outlive the view.
		OptimizationProblem(SharedImageSet& x, Functional* dataTerm, const std::vector<RegTerm>& regTerms);
		~OptimizationProblem() override;
		OptimizationProblem(const OptimizationProblem&) = delete;
		OptimizationProblem& operator=(const OptimizationProblem&) = delete;

		/// Reads "DataTerm" into the data term and the "RegTerm" blocks, in stored order, into the
		/// terms in list order ("enabled", "factor", then the functional's own settings). Surplus
		/// blocks are ignored; terms without a block keep their state.
		void configure(const Properties* properties) override;
		/// Writes "DataTerm" and one "RegTerm" block per term, enabled or not.
		void configuration(Properties* properties) const override;

		SharedImageSet& currentSolution() { return m_x; }
		const SharedImageSet& currentSolution() const { return m_x; }
		Functional* dataTerm() { return m_dataTerm; }
		const Functional* dataTerm() const { return m_dataTerm; }
		/// Callers may switch entries on and off through the list.
		std::vector<RegTerm>& regTerms() { return m_regTerms; }
		const std::vector<RegTerm>& regTerms() const { return m_regTerms; }

		/// f(x) in single precision. NaN when the data term could not be formed.
		float eval(const SharedImageSet& x) const;
		float eval() const;

		/// The gradient of f at x into the frames selected in `out`. `subset` names the projection
		/// frames on which the data term's residual is formed (null: all); the regularisation
		/// gradients always cover the whole volume. With `update`, out receives that expression with
		/// its placeholder standing for the gradient. Returns the first failing step's status.
		Status gradient(const SharedImageSet& x, SharedImageSet& out, const Selection* subset = nullptr, const ImageMath::ExprBase* update = nullptr) const;
		Status gradient(SharedImageSet& out, const Selection* subset = nullptr, const ImageMath::ExprBase* update = nullptr) const;

		/// The Hessian of f at x as an operator tree on the volume space (null: the identity).
		/// Terms without a Hessian throw, and the exception passes.
		std::unique_ptr<LinearOperator> hessian(const SharedImageSet& x) const;
		std::unique_ptr<LinearOperator> hessian() const;

	private:
		SharedImageSet& m_x;
		Functional* m_dataTerm;
		std::vector<RegTerm> m_regTerms;
		std::unique_ptr<Functional> m_ownedDataTerm;
		/// A list, so the weights' addresses held by the term records never move.
		std::list<RegTermOwning> m_ownedRegTerms;
	};

	namespace detail
	{
		/// The problem's gradient is linear in x: not the development problem, an unweighted
		/// least-squares data term, and only least-squares terms among the enabled ones.
		bool hasLinearGradient(const OptimizationProblem& problem);
		/// Least-squares data term and exactly one term, an isotropic total variation, whether
		/// that term is enabled or not.
		bool isIsotropicTV(const OptimizationProblem& problem);
		/// The measured projections b of the problem's data term; null when the data term, its
		/// residual or b is missing, which every user of b must expect.
		const SharedImageSet* measuredProjections(const OptimizationProblem& problem);
	}
}
