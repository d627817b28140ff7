#pragma once
// The GPU form of an explicit mask: its 8-bit image as a texture, for GPU passes that take a
// mask texture (reductions, histograms). A pixel belongs to the mask where the texture's first
// channel is not 0.
//
// It is also the mask's GL include: an instance bound under a name (say "mask") declares the
// sampler "maskImage" and defines maskValue(position, value), which answers the stored 8-bit value
// (0 to 255) at the position, as ExplicitMask::maskValue does on the CPU (0 outside the image). The
// texture follows the mask only through update(): a pass that reads the include after the mask's
// image changed on the CPU calls update() first.
#include "host/gl/GlMask.h"

#include <memory>

namespace Kestrion::GL
{
	class Texture;
}

namespace Kestrion
{
	class ExplicitMask;

	class GlExplicitMask : public GlMask
	{
	public:
		/// Uploads the mask's image (needs the GL context); null, with an error logged, when the
		/// texture cannot be made.
		static std::unique_ptr<GlExplicitMask> create(const ExplicitMask& mask);
		~GlExplicitMask() override;
		GlExplicitMask(const GlExplicitMask&) = delete;
		GlExplicitMask& operator=(const GlExplicitMask&) = delete;

		/// Uploads the mask's image again after it changed; false when its size differs or the
		/// upload fails.
		bool update(const ExplicitMask& mask);
		const GL::Texture& texture() const { return *m_texture; }

		std::string includeCode() const override;
		/// Binds the texture on a unit reserved on the program and sets the sampler of `name`.
		bool setIncludeArguments(GL::Program& program, const std::string& name) override;
		/// A receiver of plain values cannot take a texture: sets nothing.
		int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name) const override;

	private:
		explicit GlExplicitMask(std::unique_ptr<GL::Texture> texture);
		std::unique_ptr<GL::Texture> m_texture;
	};
}
