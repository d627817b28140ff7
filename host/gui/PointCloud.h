#pragma once
// A set of 3D points as a data object, and its drawing as GL points of a fixed size and colour.
#include "host/gl/Buffer.h"
#include "host/lib/Data.h"
#include "host/lib/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class PointCloud : public Data
	{
	public:
		/// `flags` and `channels` are kept for the host's signature (no normals, no colours here).
		PointCloud(std::vector<Eigen::Vector3d> points, int flags = 0, int channels = 0, std::string name = {});
		Kind kind() const override { return Kind::PointCloud; }
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		void setPoints(std::vector<Eigen::Vector3d> points);
		/// Counts every change of the points, so that drawings know when to upload again.
		int revision() const { return m_revision; }

	private:
		std::vector<Eigen::Vector3d> m_points;
		int m_revision = 0;
	};

	/// Draws a point cloud (not owned) as square points; `lit` is kept for the host's signature.
	class GlPointCloudRenderer : public GlPointCloud
	{
	public:
		GlPointCloudRenderer(const PointCloud& cloud, bool lit = false);
		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override;
		std::string typeName() const override { return "GlPointCloud"; }

		void setPointSize(double size) { m_pointSize = size; }
		double pointSize() const { return m_pointSize; }
		void setColor(const Eigen::Vector4d& color) { m_color = color; }
		const Eigen::Vector4d& color() const { return m_color; }

	private:
		const PointCloud& m_cloud;
		double m_pointSize = 1.0;
		Eigen::Vector4d m_color = Eigen::Vector4d(1.0, 1.0, 0.0, 1.0);
		std::unique_ptr<GL::VertexBuffer> m_buffer;
		int m_uploaded = -1;
	};
}
