#pragma once
// The GPU form of an explicit mask: its 8-bit image as a texture, for GPU passes that take a
// mask texture (reductions, histograms). A pixel belongs to the mask where the texture's first
// channel is not 0.
#include <memory>

namespace Kestrion::GL
{
	class Texture;
}

namespace Kestrion
{
	class ExplicitMask;

	class GlExplicitMask
	{
	public:
		/// Uploads the mask's image (needs the GL context); null, with an error logged, when the
		/// texture cannot be made.
		static std::unique_ptr<GlExplicitMask> create(const ExplicitMask& mask);
		~GlExplicitMask();
		GlExplicitMask(const GlExplicitMask&) = delete;
		GlExplicitMask& operator=(const GlExplicitMask&) = delete;

		/// Uploads the mask's image again after it changed; false when its size differs or the
		/// upload fails.
		bool update(const ExplicitMask& mask);
		const GL::Texture& texture() const { return *m_texture; }

	private:
		explicit GlExplicitMask(std::unique_ptr<GL::Texture> texture);
		std::unique_ptr<GL::Texture> m_texture;
	};
}
