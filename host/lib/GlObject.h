#pragma once
// The least of the host's views and displayed objects that code drawing into views relies on.
//
// GlView: a view with a type (0: the 2D image view that shows one frame of an image set) and the
// view state it draws with; objects may replace the state for their own draw and put it back. Its
// view matrix is the state's model-view matrix (world to eye): the camera that views with their
// own projection (the 3D views) place, while the projection stays theirs.
// GlObject: something a view draws with its current state. The flag `drawnThroughWrapper` is set
// while another object draws it on its behalf. GlPointCloud and GlMesh carry the display switches
// that 2D drawing turns on.
#include "frame/sdk/SignalImpl.h"
#include "host/gl/ViewState.h"

#include <Eigen/Core>

#include <algorithm>
#include <string>
#include <vector>

namespace Kestrion
{
	namespace Geometry
	{
		/// An axis-aligned box; empty while min > max.
		struct AlignedBox
		{
			Eigen::Vector3d min = Eigen::Vector3d::Constant(1.0);
			Eigen::Vector3d max = Eigen::Vector3d::Constant(-1.0);
			bool isEmpty() const { return (min.array() > max.array()).any(); }
			/// Grows the box to hold the point.
			void extend(const Eigen::Vector3d& p)
			{
				if (isEmpty())
					min = max = p;
				else
				{
					min = min.cwiseMin(p);
					max = max.cwiseMax(p);
				}
			}
			void addPoint(const Eigen::Vector3d& p) { extend(p); }
		};
	}

	class GlObject;
	class Mesh;

	namespace GL
	{
		/// What a view would blend its transparent objects with independently of their order; no
		/// view of this host has one, so translucent objects blend in the order they are drawn.
		class OrderIndependentTransparency;
	}

	class GlView
	{
	public:
		virtual ~GlView() = default;
		/// 0 for a 2D image view, anything else for other views (3D views: 1).
		virtual int type() const { return 0; }
		const GL::ViewState& viewState() const { return m_state; }
		virtual void setViewState(const GL::ViewState& state) { m_state = state; }
		/// A view that draws its own content (and its objects) in render(); the display then leaves
		/// the whole drawing to it.
		virtual bool hasOwnRendering() const { return false; }
		/// Draws the view into the bound framebuffer with its viewport set; true when drawn.
		virtual bool render() { return false; }

		/// Objects drawn by the view after its own content, in the order they were added; the view
		/// does not own them. Adding an object twice keeps one entry.
		void addObject(GlObject* object)
		{
			if (object && !hasObject(object))
				m_objects.push_back(object);
		}
		/// False when the object was not in the view.
		bool removeObject(const GlObject* object) { return std::erase(m_objects, object) > 0; }
		bool hasObject(const GlObject* object) const { return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end(); }
		const std::vector<GlObject*>& objects() const { return m_objects; }

		/// The view matrix: the view state's model-view matrix (world to eye).
		virtual const Eigen::Matrix4d& matrix() const { return m_state.modelView; }
		/// Replaces the view matrix and nothing else: the projection, the viewport and a slice
		/// view's fitting stay as they are, and no redraw is asked for.
		virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_state.modelView = matrix; }
		/// The combined world-to-clip matrix of the view state (projection times view matrix).
		Eigen::Matrix4d worldToClip() const { return m_state.projection * m_state.modelView; }
		/// Null: no view blends independently of the drawing order.
		virtual GL::OrderIndependentTransparency* orderIndependentTransparency() const { return nullptr; }
		int width() const { return m_state.viewport[2]; }
		int height() const { return m_state.viewport[3]; }

	protected:
		GL::ViewState m_state;

	private:
		std::vector<GlObject*> m_objects;
	};

	class GlObject
	{
	public:
		virtual ~GlObject() = default;
		virtual void draw(GlView& view) = 0;
		virtual Geometry::AlignedBox bounds() const { return {}; }
		virtual std::string typeName() const { return "GlObject"; }
		virtual void setVisible(bool visible) { m_visible = visible; }
		virtual bool visible() const { return m_visible; }

		bool drawnThroughWrapper() const { return m_drawnThroughWrapper; }
		void setDrawnThroughWrapper(bool on) { m_drawnThroughWrapper = on; }

	private:
		bool m_visible = true;
		bool m_drawnThroughWrapper = false;
	};

	/// An object drawn as an annotation: its look, its label and the view it belongs to.
	class GlAnnotation : public GlObject
	{
	public:
		virtual void setView(GlView* view) { m_view = view; }
		virtual GlView* view() const { return m_view; }
		virtual bool hitTest(const Eigen::Vector2d&) const { return false; }
		virtual void setSelected(bool selected) { m_selected = selected; }
		bool selected() const { return m_selected; }

		virtual void setColor(const Eigen::Vector4d& color) { m_color = color; }
		virtual Eigen::Vector4d color() const { return m_color; }
		virtual void setAlpha(double alpha) { m_alpha = alpha; }
		virtual double alpha() const { return m_alpha; }
		virtual void setLineWidth(double width) { m_lineWidth = width; }
		virtual double lineWidth() const { return m_lineWidth; }
		virtual void setLabelVisible(bool on) { m_labelVisible = on; }
		virtual bool labelVisible() const { return m_labelVisible; }
		virtual void setLabelDepthTest(bool on) { m_labelDepthTest = on; }
		virtual bool labelDepthTest() const { return m_labelDepthTest; }
		virtual void setLabelColor(const Eigen::Vector4d& color) { m_labelColor = color; }
		virtual Eigen::Vector4d labelColor() const { return m_labelColor; }
		virtual void setLabelText(const std::string& text) { m_labelText = text; }
		virtual std::string labelText() const { return m_labelText; }
		virtual void setName(const std::string& name) { m_name = name; }
		virtual std::string name() const { return m_name; }

	private:
		GlView* m_view = nullptr;
		bool m_selected = false;
		Eigen::Vector4d m_color = Eigen::Vector4d(1, 1, 0, 1);
		double m_alpha = 1.0;
		double m_lineWidth = 1.0;
		bool m_labelVisible = false;
		bool m_labelDepthTest = false;
		Eigen::Vector4d m_labelColor = Eigen::Vector4d::Ones();
		std::string m_labelText;
		std::string m_name;
	};

	/// An annotation made of single points (landmarks, markers); drawing through a fan-beam
	/// projection shows it in every row instead of culling rows by its bounds. It holds at most
	/// maxPoints() points (0: any number); points beyond that are dropped.
	class GlPointBasedAnnotation : public GlAnnotation
	{
	public:
		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		/// Replaces the points and announces the change.
		virtual void setPoints(std::vector<Eigen::Vector3d> points)
		{
			if (maxPoints() > 0 && points.size() > size_t(maxPoints()))
				points.resize(size_t(maxPoints()));
			m_points = std::move(points);
			signalPointsChanged.emitSignal();
		}
		/// How many points the annotation takes; 0 for any number.
		virtual int maxPoints() const { return 0; }
		/// All the points the kind takes are there (at least one for kinds of any number).
		bool isComplete() const { return maxPoints() > 0 ? m_points.size() == size_t(maxPoints()) : !m_points.empty(); }

		void setPointSize(double size) { m_pointSize = size; }
		double pointSize() const { return m_pointSize; }
		void setShowPointsAsCrosses(bool on) { m_crosses = on; }
		bool showPointsAsCrosses() const { return m_crosses; }

		/// Emitted whenever the points are replaced.
		SignalImpl<false> signalPointsChanged;

	private:
		std::vector<Eigen::Vector3d> m_points;
		double m_pointSize = 5.0;
		bool m_crosses = false;
	};

	/// An object placed in the world by a pose (object to world): what a manipulator of solid
	/// objects moves and turns. Its centre and extent are in object coordinates.
	class Gl3DObject : public GlObject
	{
	public:
		virtual Eigen::Matrix4d matrix() const { return m_matrix; }
		virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
		virtual Eigen::Vector3d center() const { return Eigen::Vector3d::Zero(); }
		virtual Eigen::Vector3d extent() const { return Eigen::Vector3d::Zero(); }

	private:
		Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	};

	class GlPointCloud : public GlObject
	{
	public:
		bool showIn2D() const { return m_showIn2D; }
		void setShowIn2D(bool on) { m_showIn2D = on; }

	private:
		bool m_showIn2D = false;
	};

	/// A surface mesh shown in the views (an annotation of its data); the mesh is not owned.
	class GlMesh : public GlAnnotation
	{
	public:
		GlMesh() = default;
		explicit GlMesh(const Mesh* mesh)
			: m_mesh(mesh)
		{
		}
		const Mesh* mesh() const { return m_mesh; }
		void setMesh(const Mesh* mesh) { m_mesh = mesh; }

		bool drawIn2D() const { return m_drawIn2D; }
		void setDrawIn2D(bool on) { m_drawIn2D = on; }
		/// How the mesh is shaded; 4 draws its outline where it meets the view plane.
		virtual int displayMode() const { return m_displayMode; }
		virtual void setDisplayMode(int mode) { m_displayMode = mode; }

	private:
		const Mesh* m_mesh = nullptr;
		bool m_drawIn2D = false;
		int m_displayMode = 0;
	};
}
