#pragma once
// An algorithm that is the cost function of an optimiser it shares with the host (which may swap
// it, for example from a user interface). Its settings carry the optimiser's under the sub-block
// "Optimizer" when one is installed. Subclasses implement evaluate() and compute(), and usually
// createDefaultOptimizer().
#include "host/lib/Algorithm.h"
#include "host/lib/Optimizer.h"

#include <memory>

namespace Kestrion
{
	class OptimizingAlgorithm : public Algorithm, public CostFunction
	{
	public:
		/// Without an optimiser.
		OptimizingAlgorithm() = default;
		explicit OptimizingAlgorithm(std::shared_ptr<Optimizer> optimizer);
		~OptimizingAlgorithm() override;

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
		void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }
		/// The optimiser the algorithm uses when none is installed; empty by default.
		virtual std::shared_ptr<Optimizer> createDefaultOptimizer() const { return {}; }

	protected:
		std::shared_ptr<Optimizer> m_optimizer;
	};
}
