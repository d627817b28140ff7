#include "host/gui/GlAnnotations.h"

#include "frame/sdk/GlBuffer.h"
#include "host/gui/GlDrawing.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

#include <cmath>

namespace Kestrion
{
	namespace
	{
		Geometry::AlignedBox boxOf(const std::vector<Eigen::Vector3d>& points)
		{
			Geometry::AlignedBox box;
			for (const auto& p : points)
				box.extend(p);
			return box;
		}

		Eigen::Vector4d shownColor(const GlAnnotation& annotation)
		{
			Eigen::Vector4d c = annotation.color();
			c[3] *= annotation.alpha();
			return c;
		}

		/// The direction towards the viewer in world coordinates (the view's third row).
		Eigen::Vector3d towardsViewer(const GlView& view)
		{
			const Eigen::Matrix3d rotation = view.viewState().modelView.topLeftCorner<3, 3>();
			Eigen::Vector3d z = rotation.row(2).transpose();
			return z.norm() > 0.0 ? z.normalized() : Eigen::Vector3d::UnitZ();
		}

		void appendSegment(std::vector<Eigen::Vector3d>& v, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
		{
			v.push_back(a);
			v.push_back(b);
		}
	}

	GlAnnotationDrawing::GlAnnotationDrawing() = default;
	GlAnnotationDrawing::~GlAnnotationDrawing() = default;

	void GlAnnotationDrawing::draw(GlView& view, const std::vector<Eigen::Vector3d>& vertices, unsigned int mode, const Eigen::Vector4d& color, double lineWidth, double pointSize)
	{
		if (vertices.empty())
			return;
		if (!m_buffer)
			m_buffer = std::make_unique<GL::VertexBuffer>();
		const std::vector<Eigen::Vector4f> colors(vertices.size(), color.cast<float>());
		m_buffer->setData(vertices, colors);
		GLfloat previousWidth = 1.0f, previousSize = 1.0f;
		glGetFloatv(GL_LINE_WIDTH, &previousWidth);
		glGetFloatv(GL_POINT_SIZE, &previousSize);
		glLineWidth(float(std::max(lineWidth, 1.0)));
		glPointSize(float(std::max(pointSize, 1.0)));
		GL::enableBlending(1);
		GL::drawVertexColors(*m_buffer, mode, view.viewState());
		GL::disableBlending();
		glLineWidth(previousWidth);
		glPointSize(previousSize);
	}

	std::optional<Eigen::Vector3d> GlPoint::point() const
	{
		if (points().empty())
			return std::nullopt;
		return points().front();
	}

	void GlPoint::draw(GlView& view)
	{
		const auto p = point();
		if (!visible() || !p)
			return;
		// A point of no size that shows its label is the label alone (the view writes it).
		if (pointSize() <= 0.0 && labelVisible())
			return;
		if (!showPointsAsCrosses())
		{
			m_drawing.draw(view, {*p}, GL_POINTS, shownColor(*this), lineWidth(), pointSize());
			return;
		}
		// A cross of pointSize() pixels: arms of half that many pixels along the view's right and
		// up directions, at the point's depth.
		const Eigen::Matrix4d m = view.worldToClip();
		const double w = std::abs((m * p->homogeneous()).w());
		const Eigen::Matrix3d rotation = view.viewState().modelView.topLeftCorner<3, 3>();
		const Eigen::Vector3d right = rotation.row(0).transpose().normalized(), up = rotation.row(1).transpose().normalized();
		const double pixelsPerUnit = std::abs(m.row(0).head<3>().dot(right)) * std::max(view.width(), 1) / (2.0 * std::max(w, 1e-12));
		const double arm = 0.5 * pointSize() / std::max(pixelsPerUnit, 1e-12);
		std::vector<Eigen::Vector3d> v;
		appendSegment(v, *p - arm * right, *p + arm * right);
		appendSegment(v, *p - arm * up, *p + arm * up);
		m_drawing.draw(view, v, GL_LINES, shownColor(*this), lineWidth(), pointSize());
	}

	Geometry::AlignedBox GlPoint::bounds() const { return boxOf(points()); }

	std::vector<Eigen::Vector3d> GlLine::lineVertices(const GlView&) const
	{
		if (points().size() < 2)
			return {};
		return {points()[0], points()[1]};
	}

	void GlLine::draw(GlView& view)
	{
		if (visible())
			m_drawing.draw(view, lineVertices(view), GL_LINES, shownColor(*this), lineWidth(), pointSize());
	}

	Geometry::AlignedBox GlLine::bounds() const { return boxOf(points()); }

	std::vector<Eigen::Vector3d> GlArrow::lineVertices(const GlView& view) const
	{
		std::vector<Eigen::Vector3d> v = GlLine::lineVertices(view);
		if (v.empty())
			return v;
		const Eigen::Vector3d tip = v[1], back = v[0] - v[1];
		const double length = back.norm();
		if (length == 0.0)
			return v;
		const Eigen::Vector3d along = back / length;
		Eigen::Vector3d side = along.cross(towardsViewer(view));
		// Seen end-on, any side will do.
		if (side.norm() < 1e-9)
			side = along.unitOrthogonal();
		side.normalize();
		const double head = m_headLength * length;
		const double c = std::cos(M_PI / 6.0), s = std::sin(M_PI / 6.0);
		appendSegment(v, tip, tip + head * (c * along + s * side));
		appendSegment(v, tip, tip + head * (c * along - s * side));
		return v;
	}

	std::vector<Eigen::Vector3d> GlPolyLine::lineVertices(const GlView&) const
	{
		const auto& p = points();
		std::vector<Eigen::Vector3d> v;
		for (size_t i = 1; i < p.size(); ++i)
			appendSegment(v, p[i - 1], p[i]);
		if (m_closed && p.size() > 2)
			appendSegment(v, p.back(), p.front());
		return v;
	}

	bool GlCircle::setAxes(const Eigen::Vector3d& first, const Eigen::Vector3d& second)
	{
		const Eigen::Vector3d u = first.normalized();
		const Eigen::Vector3d v = second - second.dot(u) * u;
		if (!u.allFinite() || !v.allFinite() || first.norm() == 0.0 || v.norm() < 1e-12 * second.norm() || v.norm() == 0.0)
			return false;
		m_axes[0] = u;
		m_axes[1] = v.normalized();
		return true;
	}

	std::vector<Eigen::Vector3d> GlCircle::lineVertices() const
	{
		std::vector<Eigen::Vector3d> v;
		v.reserve(2 * segments);
		auto at = [&](int k) {
			const double a = 2.0 * M_PI * k / segments;
			return Eigen::Vector3d(m_center + m_radius * (std::cos(a) * m_axes[0] + std::sin(a) * m_axes[1]));
		};
		for (int k = 0; k < segments; ++k)
			appendSegment(v, at(k), at(k + 1));
		return v;
	}

	void GlCircle::draw(GlView& view)
	{
		if (visible())
			m_drawing.draw(view, lineVertices(), GL_LINES, shownColor(*this), lineWidth(), 1.0);
	}

	Geometry::AlignedBox GlCircle::bounds() const { return boxOf(lineVertices()); }

	GlBox::GlBox() { updateMesh(); }

	void GlBox::setCenter(const Eigen::Vector3d& center)
	{
		if (!center.allFinite() || center == m_center)
			return;
		m_center = center;
		signalChanged.emitSignal();
	}

	bool GlBox::setExtent(const Eigen::Vector3d& extent)
	{
		if (!extent.allFinite() || (extent.array() < 0.0).any())
			return false;
		if (extent != m_extent)
		{
			m_extent = extent;
			signalChanged.emitSignal();
		}
		return true;
	}

	bool GlBox::setAxes(const Eigen::Matrix3d& axes)
	{
		if (!axes.allFinite() || std::abs(axes.determinant()) < 1e-12)
			return false;
		Eigen::Matrix3d normalised = axes.colwise().normalized();
		if (normalised != m_axes)
		{
			m_axes = normalised;
			signalChanged.emitSignal();
		}
		return true;
	}

	std::vector<Eigen::Vector3d> GlBox::corners() const
	{
		std::vector<Eigen::Vector3d> c;
		for (int k = 0; k < 8; ++k)
		{
			Eigen::Vector3d p = m_center;
			for (int axis = 0; axis < 3; ++axis)
				p += ((k >> axis) & 1 ? 0.5 : -0.5) * m_extent[axis] * m_axes.col(axis);
			c.push_back(p);
		}
		return c;
	}

	void GlBox::updateMesh()
	{
		const auto c = corners();
		m_edges.clear();
		// Corners k and k with one bit flipped share an edge; each edge once, from the lower index.
		for (int k = 0; k < 8; ++k)
			for (int axis = 0; axis < 3; ++axis)
				if (!((k >> axis) & 1))
					appendSegment(m_edges, c[size_t(k)], c[size_t(k | (1 << axis))]);
	}

	void GlBox::draw(GlView& view)
	{
		if (visible())
			m_drawing.draw(view, m_edges, GL_LINES, shownColor(*this), lineWidth(), 1.0);
	}

	Geometry::AlignedBox GlBox::bounds() const { return boxOf(corners()); }
}
