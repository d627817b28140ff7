#pragma once
// A volume in a 3D view: its three orthogonal planes (across columns, rows and slices), each at a
// chosen slice or through the volume's centre, windowed by the set's 2D display options as the
// slice views window it, and placed in the world by the focus frame's matrix. The planes cut each
// other under the depth test; the object's bounds are the volume's box.
#include "host/lib/GlObject.h"

#include <array>
#include <memory>

namespace Kestrion
{
	class DisplayOptions2d;
	class GlSliceRendererImage;
	class SharedImageSet;

	class GlVolumePlanes : public GlObject
	{
	public:
		/// The set and its options must outlive the object.
		GlVolumePlanes(const SharedImageSet& set, const DisplayOptions2d& options);
		~GlVolumePlanes() override;

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlVolumePlanes"; }

		/// The slice of the plane across `axis` (0 to 2); negative for the centre one.
		void setSlice(int axis, int index);
		int slice(int axis) const;

	private:
		const SharedImageSet& m_set;
		const DisplayOptions2d& m_options;
		std::array<int, 3> m_slices{-1, -1, -1};
		std::unique_ptr<GlSliceRendererImage> m_renderer;
	};
}
