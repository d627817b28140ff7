#pragma once
// The two kinds of GL view of the display. A slice view shows the data of its slice, each item
// with its 2D display options (the first image set's focus frame fills the view); a volume view
// shows its GL objects in a 3D camera.
#include "host/lib/GlObject.h"

#include <utility>
#include <vector>

namespace Kestrion
{
	class Data;
	class DisplayOptions2d;

	class GlSlice
	{
	public:
		using Entry = std::pair<Data*, DisplayOptions2d*>;
		using DataList = std::vector<Entry>;

		const DataList& data() const { return m_data; }
		void setData(DataList data) { m_data = std::move(data); }
		/// While locked, display handlers leave the slice's data alone (a controller owns it).
		bool isLocked() const { return m_locked; }
		void setLocked(bool locked) { m_locked = locked; }

	private:
		DataList m_data;
		bool m_locked = false;
	};

	class GlSliceView : public GlView
	{
	public:
		int type() const override { return 0; }
		GlSlice& slice() { return m_slice; }
		const GlSlice& slice() const { return m_slice; }
		/// Mirrors the shown image top to bottom.
		bool flip() const { return m_flip; }
		void setFlip(bool flip) { m_flip = flip; }

	private:
		GlSlice m_slice;
		bool m_flip = false;
	};

	class GlVolumeView : public GlView
	{
	public:
		int type() const override { return 1; }
		/// A perspective camera (vertical field of view in degrees) at `eye` looking at `centre`;
		/// the viewport keeps its size.
		void setCamera(const Eigen::Vector3d& eye, const Eigen::Vector3d& centre, const Eigen::Vector3d& up, double fovyDegrees = 30.0);
		/// Places the camera so that the box fills the view, seen from `direction` (towards the eye).
		void fitToBounds(const Geometry::AlignedBox& box, const Eigen::Vector3d& direction = Eigen::Vector3d(1.0, -1.5, 1.2));
		/// The bounds of every visible object.
		Geometry::AlignedBox objectBounds() const;
		/// Keeps the camera's aspect ratio that of the viewport.
		void setViewState(const GL::ViewState& state) override;

	private:
		void updateProjection();

		bool m_hasCamera = false;
		double m_fovy = 30.0;
		double m_near = 1.0;
		double m_far = 1000.0;
	};
}
