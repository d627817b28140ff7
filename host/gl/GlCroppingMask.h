#pragma once
// The GL form of a cropping mask: an include whose maskValue answers 1 inside the mask's box (or,
// inverted, in its border) and 0 elsewhere, outside the image included, as CroppingMask::maskValue
// does on the CPU. It reads the mask's borders when its arguments are set, so it follows changes.
#include "host/gl/GlMask.h"

namespace Kestrion
{
	class CroppingMask;

	class GlCroppingMask : public GlMask
	{
	public:
		/// `mask` must outlive the GL form.
		explicit GlCroppingMask(const CroppingMask& mask);
		~GlCroppingMask() override;

		std::string includeCode() const override;
		using GlMask::setIncludeArguments;
		int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name) const override;

	private:
		const CroppingMask& m_mask;
	};
}
