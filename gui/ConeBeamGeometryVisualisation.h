#pragma once
// Draws the acquisition geometry of a projection set (or of a bare legacy geometry) in 3D views:
// per frame the detector outline, the rays from the source to the detector corners, the source
// positions as points and, in the image modes, the frame images on their detectors. Which frames
// and items are drawn follows the set's ConeBeamDisplayOptions and frame selection. All lines of
// all frames go into one vertex buffer and one draw call. The bounds hold every frame's source
// and detector, whichever frames the mode draws, so a view fitted to them shows the acquisition.
#include "gui/ConeBeamDisplayOptions.h"
#include "gui/ProjectedFrameGeometry.h"
#include "host/core/SignalConnection.h"
#include "host/lib/GlObject.h"

#include <memory>
#include <optional>
#include <unordered_map>

namespace Kestrion
{
	class GlPointCloudRenderer;
	class GlSliceRendererImage;
	class PointCloud;
	class SharedImage;
	class SharedImageSet;
	namespace GL
	{
		class VertexBuffer;
	}
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class ConeBeamGeometryVisualisation : public SignalReceiver, public GlObject
	{
	public:
		using RenderMode3d = ConeBeamDisplayOptions::RenderMode3d;

		/// The set must outlive the object.
		explicit ConeBeamGeometryVisualisation(SharedImageSet& set);
		/// A bare legacy geometry of `frameCount` frames, drawn without images.
		ConeBeamGeometryVisualisation(const ConeBeamGeometry& geometry, int frameCount);
		~ConeBeamGeometryVisualisation() override;
		ConeBeamGeometryVisualisation(const ConeBeamGeometryVisualisation&) = delete;
		ConeBeamGeometryVisualisation& operator=(const ConeBeamGeometryVisualisation&) = delete;

		/// With a set: writes the mode into the set's display options when it has them (never adds
		/// them) and keeps it as the object's own mode. Without a set only Off and Trajectory
		/// exist: every other mode gives Trajectory.
		void setRenderMode(RenderMode3d mode);
		RenderMode3d renderMode() const { return m_renderMode; }
		/// Whether the source points may be drawn (the set's "renderSource" must agree).
		void setDrawSources(bool on) { m_drawSources = on; }
		/// The frame count of a bare legacy geometry (a set always shows all its frames).
		void setFrameCount(int frameCount) { m_frameCount = frameCount; }
		int frameCount() const { return m_frameCount; }
		bool drawSources() const { return m_drawSources; }

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "ConeBeamGeometryVisualisation"; }

		SharedImageSet* set() const { return m_set; }
		/// The set's display options, added with the object's own mode when the set has none, so
		/// that what the view first drew stays what it draws; null without a set.
		ConeBeamDisplayOptions* displayOptions();
		/// What the last draw produced: line vertices and source points (empty before the first).
		size_t lastLineVertexCount() const { return m_lastLineVertices; }
		size_t lastSourceCount() const { return m_lastSources; }

	private:
		struct Parameters;
		/// The parameters of the next draw; `addOptions` adds the set's display options when missing
		/// (drawing does, asking for bounds does not change the set).
		std::optional<Parameters> parameters(bool addOptions) const;
		void drawImage(const GlView& view, int frame, double width, const Eigen::Matrix4d& M, const ProjectedFrameGeometry::Annotations& annotations, double opacity);

		SharedImageSet* m_set = nullptr;
		const ConeBeamGeometry* m_legacy = nullptr;
		RenderMode3d m_renderMode = ConeBeamDisplayOptions::Trajectory;
		std::unique_ptr<GlSliceRendererImage> m_sliceRenderer;
		std::unordered_map<const SharedImage*, std::unique_ptr<SharedImageSet>> m_imageCache;
		int m_frameCount = 0;
		bool m_drawSources = true;
		std::unique_ptr<GL::VertexBuffer> m_lineBuffer;
		std::unique_ptr<PointCloud> m_sourceCloud;
		std::unique_ptr<GlPointCloudRenderer> m_sourceDrawable;
		size_t m_lastLineVertices = 0;
		size_t m_lastSources = 0;
	};
}
