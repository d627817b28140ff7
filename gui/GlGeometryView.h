#pragma once
// The 3D view of a calibrated acquisition: for every frame the X-ray source position with a short
// line along the ray through the image centre (the frame shown in the calibration panel
// highlighted), and up to three sets of bead positions as shaded spheres of their own size and
// colour (white: calibrated beads, yellow: nominal beads, pink: beads before the run). After its
// own drawing it draws the objects added to it (labels, the trajectory circle).
//
// Frames whose pose gives no finite source position or viewing direction (a singular K R, a
// missing translation) are left out of the drawing.
#include "host/lib/GlObject.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrion::GL
{
	class IndexBuffer;
	class Program;
	class VertexBuffer;
}

namespace Kestrion::CT
{
	class GlGeometryView : public GlView
	{
	public:
		/// Needs the GL context current and the shaders' repository registered; without them the view
		/// logs the reason and draws nothing.
		GlGeometryView();
		~GlGeometryView() override;
		GlGeometryView(const GlGeometryView&) = delete;
		GlGeometryView& operator=(const GlGeometryView&) = delete;

		/// One source position and viewing direction per frame from the intrinsics K and the
		/// per-frame rotations and translations (world to camera); frames beyond the shorter list
		/// are dropped.
		void setGeometry(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R, const std::vector<Eigen::Vector3d>& t, int width, int height);
		void setPoints(const std::vector<Eigen::Vector3d>& points) { m_points = points; }
		void setPoints0(const std::vector<Eigen::Vector3d>& points) { m_points0 = points; }
		void setInitialPoints(const std::vector<Eigen::Vector3d>& points) { m_initialPoints = points; }
		/// Empties the geometry and the bead sets; the highlighted frame stays.
		void clear();

		/// The frame drawn highlighted; -1 for none.
		int currentFrame() const { return m_currentFrame; }
		void setCurrentFrame(int frame) { m_currentFrame = frame; }

		const std::vector<Eigen::Vector3d>& cameraPositions() const { return m_cameraPositions; }
		const std::vector<Eigen::Vector3d>& viewDirections() const { return m_viewDirections; }
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		const std::vector<Eigen::Vector3d>& points0() const { return m_points0; }
		const std::vector<Eigen::Vector3d>& initialPoints() const { return m_initialPoints; }
		/// Whether the program and the buffers were made.
		bool isUsable() const { return m_program && m_sphereIndices && m_sphereVertices && m_lineVertices; }

		/// The unit sphere of 16 slices and 8 stacks: 114 vertices (north pole, seven rings of 16,
		/// south pole) and the triangle-strip indices with restarts at 65535.
		static std::vector<Eigen::Vector3f> sphereVertexData();
		static std::vector<std::uint16_t> sphereIndexData();
		static constexpr std::uint16_t restartIndex = 0xFFFF;
		/// The line colour of a frame, and of the highlighted one.
		static Eigen::Vector3f frameColor(bool current);

		bool hasOwnRendering() const override { return true; }
		bool render() override;
		int type() const override { return 2; }
		std::string typeName() const { return "GeometryView"; }

	private:
		void createSphere();
		void drawPoints();

		std::unique_ptr<GL::Program> m_program;
		std::unique_ptr<GL::IndexBuffer> m_sphereIndices;
		std::unique_ptr<GL::VertexBuffer> m_sphereVertices;
		std::unique_ptr<GL::VertexBuffer> m_lineVertices;
		std::vector<Eigen::Vector3d> m_cameraPositions;
		std::vector<Eigen::Vector3d> m_viewDirections;
		std::vector<Eigen::Vector3d> m_points;
		std::vector<Eigen::Vector3d> m_points0;
		std::vector<Eigen::Vector3d> m_initialPoints;
		int m_currentFrame = -1;
	};
}
