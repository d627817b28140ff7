#include "solvers/OptimizationProblem.h"

#include "host/core/Properties.h"
#include "imagemath/ImageMath.h"
#include "operators/DiagonalOperator.h"
#include "operators/LinearOperatorTreeNode.h"
#include "operators/OutputUpdate.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/LeastSquaresProblems.h"

#include <algorithm>
#include <limits>

namespace Kestrion::CT
{
	OptimizationProblem::OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm, std::list<RegTermOwning> regTerms)
		: m_x(x)
		, m_dataTerm(dataTerm.get())
		, m_ownedDataTerm(std::move(dataTerm))
		, m_ownedRegTerms(std::move(regTerms))
	{
		for (RegTermOwning& term : m_ownedRegTerms)
			m_regTerms.push_back(RegTerm{&term.weight, term.functional.get(), true});
	}

	OptimizationProblem::OptimizationProblem(SharedImageSet& x, Functional* dataTerm, const std::vector<RegTerm>& regTerms)
		: m_x(x)
		, m_dataTerm(dataTerm)
		, m_regTerms(regTerms)
	{
	}

	OptimizationProblem::~OptimizationProblem() = default;

	void OptimizationProblem::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		if (m_dataTerm)
			m_dataTerm->configure(properties->subProperties("DataTerm"));
		std::vector<const Properties*> blocks;
		for (const Properties* block : properties->subPropertiesList())
			if (block->name() == "RegTerm")
				blocks.push_back(block);
		for (size_t i = 0; i < blocks.size() && i < m_regTerms.size(); ++i)
		{
			RegTerm& term = m_regTerms[i];
			blocks[i]->param("enabled", term.enabled);
			if (term.weight)
				blocks[i]->param("factor", *term.weight);
			if (term.functional)
				term.functional->configure(blocks[i]);
		}
	}

	void OptimizationProblem::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		if (m_dataTerm)
		{
			Properties* block = properties->subProperties("DataTerm", true);
			block->setAttributes({{"label", "Data Term"}});
			m_dataTerm->configuration(block);
		}
		for (const RegTerm& term : m_regTerms)
		{
			Properties* block = properties->addSubProperties("RegTerm");
			block->setAttributes({{"label", "Regularization Term"}});
			block->setParam("enabled", term.enabled);
			block->setParam("factor", term.weight ? *term.weight : 0.0f);
			block->setParamAttributes("factor", {{"decimals", "8"}});
			if (term.functional)
				term.functional->configuration(block);
		}
	}

	float OptimizationProblem::eval(const SharedImageSet& x) const
	{
		if (!m_dataTerm)
			return std::numeric_limits<float>::quiet_NaN();
		float value = m_dataTerm->eval(x);
		for (const RegTerm& term : m_regTerms)
			if (term.enabled && term.functional)
				value += term.functional->eval(x) * *term.weight;
		return value;
	}

	float OptimizationProblem::eval() const { return eval(m_x); }

	Status OptimizationProblem::gradient(const SharedImageSet& x, SharedImageSet& out, const Selection* subset, const ImageMath::ExprBase* update) const
	{
		if (!m_dataTerm)
			return Status::Invalid;
		const bool anyEnabled = std::any_of(m_regTerms.begin(), m_regTerms.end(), [](const RegTerm& t) { return t.enabled && t.functional; });
		if (!anyEnabled)
			return m_dataTerm->gradient(x, out, subset, update);

		// The data gradient and the weighted term gradients accumulate in T; with an update that
		// reads out, T is a temporary so that out is written once, by the update.
		auto [accumulation, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, out, detail::channelCount(x), true);
		SharedImageSet& target = temporary ? *temporary : out;
		auto termGradient = detail::cloneContainer(out);
		if (const Status status = m_dataTerm->gradient(x, target, subset, nullptr); status != Status::Success)
			return status;
		for (const RegTerm& term : m_regTerms)
		{
			if (!term.enabled || !term.functional)
				continue;
			if (const Status status = term.functional->gradient(x, *termGradient, nullptr, nullptr); status != Status::Success)
				return status;
			ImageMath::SetLeaf sum(target);
			if (!sum.assign(detail::readLeaf(target) + ImageMath::Scalar<float>(*term.weight) * detail::readLeaf(*termGradient)))
				return Status::Failed;
		}
		if (update && !detail::evalUpdate(*update, out, target))
			return Status::Failed;
		return Status::Success;
	}

	Status OptimizationProblem::gradient(SharedImageSet& out, const Selection* subset, const ImageMath::ExprBase* update) const
	{
		return gradient(m_x, out, subset, update);
	}

	std::unique_ptr<LinearOperator> OptimizationProblem::hessian(const SharedImageSet& x) const
	{
		if (!m_dataTerm)
			return nullptr;
		std::unique_ptr<LinearOperator> h = m_dataTerm->hessian(x);
		for (const RegTerm& term : m_regTerms)
		{
			if (!term.enabled || !term.functional)
				continue;
			std::unique_ptr<LinearOperator> termHessian = term.functional->hessian(x);
			auto scale = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(*term.weight), m_x, &m_x);
			h = std::move(h) + (std::move(scale) * std::move(termHessian));
		}
		return h;
	}

	std::unique_ptr<LinearOperator> OptimizationProblem::hessian() const { return hessian(m_x); }

	namespace detail
	{
		bool hasLinearGradient(const OptimizationProblem& problem)
		{
			if (dynamic_cast<const DummyDevelopmentProblem*>(&problem))
				return false;
			if (!dynamic_cast<const L2Pow2*>(problem.dataTerm()))
				return false;
			for (const auto& term : problem.regTerms())
				if (term.enabled && !dynamic_cast<const L2Pow2*>(term.functional))
					return false;
			return true;
		}

		bool isIsotropicTV(const OptimizationProblem& problem)
		{
			const auto& terms = problem.regTerms();
			return dynamic_cast<const L2Pow2*>(problem.dataTerm()) && terms.size() == 1 && dynamic_cast<const IsotropicTV*>(terms.front().functional);
		}

		const SharedImageSet* measuredProjections(const OptimizationProblem& problem)
		{
			const Functional* data = problem.dataTerm();
			return data && data->residual() ? data->residual()->b() : nullptr;
		}
	}
}
