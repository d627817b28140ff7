#include "host/lib/OptimizingAlgorithm.h"

#include "host/core/Properties.h"

namespace Kestrion
{
	OptimizingAlgorithm::OptimizingAlgorithm(std::shared_ptr<Optimizer> optimizer)
		: m_optimizer(std::move(optimizer))
	{
	}

	OptimizingAlgorithm::~OptimizingAlgorithm() = default;

	void OptimizingAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		Algorithm::configure(p);
		if (m_optimizer)
			if (const Properties* block = p->subProperties("Optimizer"))
				m_optimizer->configure(block);
	}

	void OptimizingAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		Algorithm::configuration(p);
		if (m_optimizer)
			m_optimizer->configuration(p->subProperties("Optimizer", true));
	}
}
