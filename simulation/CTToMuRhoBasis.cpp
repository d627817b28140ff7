#include "simulation/CTToMuRhoBasis.h"

#include "simulation/CTToDensity.h"

#include <cmath>
#include <stdexcept>

namespace Kestrion::CT::Spectral
{
	namespace
	{
		const std::vector<float> kNodes = {-900.f, -300.f, -50.f, 0.f, 1200.f, 2000.f, 3071.f};
		const std::vector<std::vector<float>> kWeights = {{0.885f, 0.018f},  {0.98f, 0.012f},   {1.089f, -0.096f}, {1.0f, 0.0f},
		                                                  {-0.052f, 1.146f}, {-0.052f, 1.146f}, {-4.232f, 5.832f}};

		void fail(const char* why) { throw std::invalid_argument(std::string("CTToMuRhoBasis: ") + why); }
	}

	CTToMuRhoBasis::CTToMuRhoBasis(const std::optional<std::vector<float>>& nodes, const std::optional<std::vector<std::vector<float>>>& weights)
		: m_nodes(nodes ? *nodes : kNodes)
		, m_weights(weights ? *weights : kWeights)
	{
		if (m_nodes.empty())
			fail("the node list is empty");
		if (m_weights.size() != m_nodes.size())
			fail("the weight rows are not as many as the nodes");
		for (float v : m_nodes)
			if (!std::isfinite(v))
				fail("a node is not a finite number");
		for (const auto& row : m_weights)
		{
			if (row.size() < 2)
				fail("a weight row has fewer than two entries");
			for (float v : row)
				if (!std::isfinite(v))
					fail("a weight is not a finite number");
		}
	}

	float CTToMuRhoBasis::operator()(double x, int selector) const
	{
		const size_t c = selector != 0 ? 0 : 1;
		if (x <= static_cast<double>(m_nodes[0]))
			return m_weights[0][c];
		for (size_t i = 1; i < m_nodes.size(); ++i)
			if (x < static_cast<double>(m_nodes[i]))
			{
				const float t = (static_cast<float>(x) - m_nodes[i - 1]) / (m_nodes[i] - m_nodes[i - 1]);
				return (1.f - t) * m_weights[i - 1][c] + t * m_weights[i][c];
			}
		return m_weights.back()[c];
	}

	std::string CTToMuRhoBasis::evalString(const std::string& x, const std::string& k) const
	{
		const auto n = [](float v) { return glslNumber(v); };
		std::string s = "(" + x + " < " + n(m_nodes[0]) + ") ? (" + k + " != 0 ? " + n(m_weights[0][0]) + " : " + n(m_weights[0][1]) + ") : ";
		for (size_t i = 1; i < m_nodes.size(); ++i)
		{
			const std::string t = "(" + x + " - " + n(m_nodes[i - 1]) + ") / (" + n(m_nodes[i]) + " - " + n(m_nodes[i - 1]) + ")";
			s += "(" + x + " < " + n(m_nodes[i]) + ") ? (" + k + " != 0 ?  (1 - " + t + ") * " + n(m_weights[i - 1][0]) + " + " + t + " * " +
			     n(m_weights[i][0]) + " :  (1 - " + t + ") * " + n(m_weights[i - 1][1]) + " + " + t + " * " + n(m_weights[i][1]) + ") : ";
		}
		s += "(" + k + " != 0) ? " + n(m_weights.back()[0]) + " : " + n(m_weights.back()[1]);
		return s;
	}
}
