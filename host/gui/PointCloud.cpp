#include "host/gui/PointCloud.h"

#include "frame/sdk/GlBuffer.h"
#include "host/gl/FixedFunctionPipeline.h"

#include <epoxy/gl.h>

namespace Kestrion
{
	PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, int, int, std::string name)
		: m_points(std::move(points))
	{
		setName(std::move(name));
	}

	void PointCloud::setPoints(std::vector<Eigen::Vector3d> points)
	{
		m_points = std::move(points);
		++m_revision;
	}

	GlPointCloudRenderer::GlPointCloudRenderer(const PointCloud& cloud, bool)
		: m_cloud(cloud)
	{
	}

	void GlPointCloudRenderer::draw(GlView& view)
	{
		if (m_cloud.points().empty())
			return;
		if (!m_buffer)
			m_buffer = std::make_unique<GL::VertexBuffer>();
		if (m_uploaded != m_cloud.revision())
		{
			m_buffer->setData(m_cloud.points());
			m_uploaded = m_cloud.revision();
		}
		GLfloat previousSize = 1.0f;
		glGetFloatv(GL_POINT_SIZE, &previousSize);
		glPointSize(float(m_pointSize));
		GL::FixedFunctionPipeline::get()->draw(*m_buffer, GL_POINTS, view.viewState().projection, view.viewState().modelView, m_color);
		glPointSize(previousSize);
	}

	Geometry::AlignedBox GlPointCloudRenderer::bounds() const
	{
		Geometry::AlignedBox box;
		for (const auto& p : m_cloud.points())
			box.extend(p);
		return box;
	}
}
