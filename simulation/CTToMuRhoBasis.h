#pragma once
// CT number (HU) to the weight of one of two basis materials, by linear interpolation in a table
// of HU nodes, as a two-operand element-wise operation of the expression engine: the left operand
// is the CT number, the right one an integer selector. A non-zero selector picks column 0 of the
// weight rows, zero picks column 1 (the selector is not a column index).
//
// At or below the first node the first row applies, between nodes the linear interpolation of the
// two rows, at or above the last node (and for NaN) the last row. Entries of a row beyond the
// second are never read. The GLSL text tests the selector at every sample and carries the table as
// six-digit literals.
#include "host/lib/ImageMathImgOpsBase.h"
#include "host/lib/PixelType.h"

#include <optional>
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	class CTToMuRhoBasis : public ImageMath::ImgOps::BinaryImgOpGl
	{
	public:
		/// The engine's node reports float elements.
		static constexpr int kValueType = static_cast<int>(PixelType::Float);

		/// Each list is taken as given when engaged and from the built-in tables (water in column 0,
		/// aluminium in column 1) when absent. Throws std::invalid_argument for an empty node list,
		/// a row count that differs from the node count, a row of fewer than two entries, or an entry
		/// that is not a finite number (the GLSL text could not carry it).
		explicit CTToMuRhoBasis(const std::optional<std::vector<float>>& nodes = std::nullopt,
		                        const std::optional<std::vector<std::vector<float>>>& weights = std::nullopt);
		CTToMuRhoBasis(const CTToMuRhoBasis&) = default;
		CTToMuRhoBasis& operator=(const CTToMuRhoBasis&) = default;
		~CTToMuRhoBasis() override = default;

		std::string evalString(const std::string& x, const std::string& k) const override;
		float operator()(double x, int selector) const;
		/// The engine's CPU loops call this; the selector arrives as a double.
		double value(double x, double selector) const { return (*this)(x, static_cast<int>(selector)); }

		const std::vector<float>& nodes() const { return m_nodes; }
		const std::vector<std::vector<float>>& weights() const { return m_weights; }

	private:
		std::vector<float> m_nodes;
		std::vector<std::vector<float>> m_weights;
	};
}
