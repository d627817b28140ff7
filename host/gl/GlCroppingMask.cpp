/*
 * Answers membership in a cropping box on the GPU from four uniforms, without a texture. The
 * shader text is constant; setIncludeArguments() reads size, borders and inversion afresh, so
 * border changes need new arguments but no new text.
 */
#include "host/gl/GlCroppingMask.h"

#include "host/lib/CroppingMask.h"

namespace Kestrion
{
	GlCroppingMask::GlCroppingMask(const CroppingMask& mask)
		: m_mask(mask)
	{
	}

	GlCroppingMask::~GlCroppingMask() = default;

	std::string GlCroppingMask::includeCode() const
	{
		// The size test comes first, so that positions outside the image give 0 even when the mask
		// is inverted. The box includes its lower corner and excludes its end.
		return "uniform vec3 maskSize;\n"
		       "uniform vec3 maskBoxLower;\n"
		       "uniform vec3 maskBoxEnd;\n"
		       "uniform float maskInverted;\n"
		       "float maskValue(ivec3 kestrionMaskPosition, vec4 kestrionMaskPixel)\n{\n"
		       "\tvec3 p = vec3(kestrionMaskPosition);\n"
		       "\tif (any(lessThan(p, vec3(0.0))) || any(greaterThanEqual(p, maskSize)))\n\t\treturn 0.0;\n"
		       "\tbool inBox = all(greaterThanEqual(p, maskBoxLower)) && all(lessThan(p, maskBoxEnd));\n"
		       "\treturn inBox != (maskInverted != 0.0) ? 1.0 : 0.0;\n}\n";
	}

	int GlCroppingMask::setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name) const
	{
		// The box as CroppingMask clamps it: borders never negative and never overlapping.
		const Eigen::Vector3i size = m_mask.size();
		const Eigen::Vector3i lower = m_mask.borderLower().cwiseMax(0).cwiseMin(size);
		// With size 100 and borders 70 and 50, lower is 70 and the end is raised from 50 to 70:
		// the box is empty, not reversed.
		const Eigen::Vector3i end = (size - m_mask.borderUpper().cwiseMax(0)).cwiseMax(lower).cwiseMin(size);
		sink.setArgument(name + "Size", Eigen::Vector3d(size.cast<double>()));
		sink.setArgument(name + "BoxLower", Eigen::Vector3d(lower.cast<double>()));
		sink.setArgument(name + "BoxEnd", Eigen::Vector3d(end.cast<double>()));
		sink.setArgument(name + "Inverted", m_mask.inverted() ? 1.0 : 0.0);
		return 4;
	}
}
