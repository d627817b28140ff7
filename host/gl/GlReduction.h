#pragma once
// Reductions of GPU images: per-channel minimum, maximum, sum or average of a texture, optionally
// restricted to a mask, with the position of each channel's extreme.
//
// Results are in the texture's normalised units (see GlUtils.h; GlUtils::normalizedToStorage and
// the image's shift and scale give intensities). One compute pass reduces the image to a bounded
// number of partial results (at most 32768, sums in double precision), which are merged in double
// precision on the CPU. The pass computes every operator at once, so only one program per texture
// dimension and mask use is ever compiled.
//
// Rules, the same for every image size:
// - mask: a texture of the image's width, height and slices; a pixel counts where the mask's
//   first channel is not 0.
// - min, max: NaN values are skipped; among equal extremes the first in memory order (x fastest)
//   wins. With no pixel to count (empty mask, all NaN) the result is NaN and the position
//   (-1, -1, -1). Infinite values are proper extremes.
// - sum, average: every counted value takes part, so a NaN makes the result NaN; the average of
//   no pixel is NaN, their sum 0.
#include "frame/sdk/GlInstanceManager.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion::GL
{
	class Buffer;
	class Texture;
}

namespace Kestrion
{
	class GlReduction
	{
	public:
		enum ReductionOperator : int
		{
			Min = 0,
			Max = 1,
			Sum = 2,
			Average = 4
		};

		explicit GlReduction(ReductionOperator op);
		virtual ~GlReduction();
		GlReduction(const GlReduction&) = delete;
		GlReduction& operator=(const GlReduction&) = delete;

		ReductionOperator reductionOperator() const { return m_operator; }

		/// One value per channel of `image`; empty (with a log line) on failure: a mask of another
		/// size, more than 2^31 - 1 pixels, or a GL failure. For min and max, when `positions` is
		/// given, one pixel position per channel is appended to it (z = 0 for 2D textures).
		std::vector<double> reduce(const GL::Texture& image, const GL::Texture* mask = nullptr, std::vector<Eigen::Vector3i>* positions = nullptr);

	private:
		ReductionOperator m_operator;
		std::unique_ptr<GL::Buffer> m_partials;
	};

	class GlMinReduction : public GL::InstanceManager<GlMinReduction>, public GlReduction
	{
	public:
		GlMinReduction()
			: GlReduction(Min)
		{
		}
	};

	class GlMaxReduction : public GL::InstanceManager<GlMaxReduction>, public GlReduction
	{
	public:
		GlMaxReduction()
			: GlReduction(Max)
		{
		}
	};

	class GlAverageReduction : public GL::InstanceManager<GlAverageReduction>, public GlReduction
	{
	public:
		GlAverageReduction()
			: GlReduction(Average)
		{
		}
	};
}
