#pragma once
// CT number (HU) to mass density (g/cm3) by a piecewise-linear table, as an element-wise operation
// of the expression engine: a CPU value and a GLSL text of the same mapping.
//
// Row i is (breakpoints[i], slopes[i], intercepts[i]); a value takes the first row, in list order,
// whose breakpoint exceeds it, and becomes intercepts[i] + slopes[i] * value. A value that no
// breakpoint exceeds (at or above the last one, NaN, or any value with an empty table) gives 0.
// The GLSL text carries the table as literals written with six significant digits, so the GPU
// form may differ from the CPU form in the last digits.
#include "host/lib/ImageMathImgOpsBase.h"
#include "host/lib/PixelType.h"

#include <optional>
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	/// A number as a default-formatted output stream writes the double: six significant digits,
	/// no trailing zeros, no decimal point for integral values (the literals of the GLSL texts).
	std::string glslNumber(double value);

	class CTToDensity : public ImageMath::ImgOps::UnaryImgOpGl
	{
	public:
		/// The engine's node reports float elements.
		static constexpr int kValueType = static_cast<int>(PixelType::Float);

		/// Each list is taken as given when engaged (an empty list stays empty) and from the
		/// built-in table when absent. Throws std::invalid_argument when the slopes or the
		/// intercepts are fewer than the breakpoints, or when an entry is not a finite number (the
		/// GLSL text could not carry it).
		explicit CTToDensity(const std::optional<std::vector<float>>& breakpoints = std::nullopt,
		                     const std::optional<std::vector<float>>& slopes = std::nullopt,
		                     const std::optional<std::vector<float>>& intercepts = std::nullopt);
		CTToDensity(const CTToDensity&) = default;
		CTToDensity& operator=(const CTToDensity&) = default;
		~CTToDensity() override = default;

		std::string evalString(const std::string& x) const override;
		float operator()(double x) const;
		/// The engine's CPU loops call this.
		double value(double x) const { return (*this)(x); }

		const std::vector<float>& breakpoints() const { return m_breakpoints; }
		const std::vector<float>& slopes() const { return m_slopes; }
		const std::vector<float>& intercepts() const { return m_intercepts; }

	private:
		std::vector<float> m_breakpoints;
		std::vector<float> m_slopes;
		std::vector<float> m_intercepts;
	};
}
