#include "simulation/CTToDensity.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Kestrion::CT::Spectral
{
	namespace
	{
		const std::vector<float> kBreakpoints = {-1000.f, -98.f, 23.f, 101.f, 2001.f, 16384.f};
		const std::vector<float> kSlopes = {0.f, 0.0010297f, 0.000893f, 0.001169f, 0.000592f, 0.0005f};
		const std::vector<float> kIntercepts = {0.f, 1.0309106f, 1.018f, 1.003f, 1.017f, 1.201f};

		void requireFinite(const std::vector<float>& values, const char* what)
		{
			for (float v : values)
				if (!std::isfinite(v))
					throw std::invalid_argument(std::string("CTToDensity: the ") + what + " hold a value that is not a finite number");
		}
	}

	std::string glslNumber(double value)
	{
		std::ostringstream s;
		s << value;
		return s.str();
	}

	CTToDensity::CTToDensity(const std::optional<std::vector<float>>& breakpoints, const std::optional<std::vector<float>>& slopes,
	                         const std::optional<std::vector<float>>& intercepts)
		: m_breakpoints(breakpoints ? *breakpoints : kBreakpoints)
		, m_slopes(slopes ? *slopes : kSlopes)
		, m_intercepts(intercepts ? *intercepts : kIntercepts)
	{
		if (m_slopes.size() < m_breakpoints.size() || m_intercepts.size() < m_breakpoints.size())
			throw std::invalid_argument("CTToDensity: fewer slopes or intercepts than breakpoints");
		requireFinite(m_breakpoints, "breakpoints");
		requireFinite(m_slopes, "slopes");
		requireFinite(m_intercepts, "intercepts");
	}

	float CTToDensity::operator()(double x) const
	{
		for (size_t i = 0; i < m_breakpoints.size(); ++i)
			if (x < static_cast<double>(m_breakpoints[i]))
				return static_cast<float>(x) * m_slopes[i] + m_intercepts[i];
		return 0.f;
	}

	std::string CTToDensity::evalString(const std::string& x) const
	{
		std::string s;
		s.reserve(m_breakpoints.size() * (2 * x.size() + 48) + 4);
		for (size_t i = 0; i < m_breakpoints.size(); ++i)
		{
			s += "(";
			s += x;
			s += " < ";
			s += glslNumber(m_breakpoints[i]);
			s += ") ? (";
			s += glslNumber(m_intercepts[i]);
			s += " + ";
			s += glslNumber(m_slopes[i]);
			s += " * ";
			s += x;
			s += ") : ";
		}
		s += "0.0";
		return s;
	}
}
