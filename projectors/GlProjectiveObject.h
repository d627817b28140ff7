#pragma once
// Draws a 3D object into a 2D view of one X-ray frame where the frame shows it: for the draw, the
// view's projection and modelview are replaced by a camera that combines the frame's projection
// (world mm to the detector image) with the view's own display mapping, and put back afterwards.
//
// The frame is `which` of the projection set, -1 meaning its current (focus) frame. Without a
// set, or for a set without cone-beam metadata, the fixed `projection` serves. Flat detectors are
// drawn through one pinhole camera. A legacy fan-beam geometry is drawn row by row, each viewport
// row showing the object shifted along the detector's vertical by the height that row sees; a
// cylindrical detector is drawn in ten vertical strips, each through a homography that unrolls
// the cylinder between the strip's edges.
#include "host/lib/GlObject.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

namespace Kestrion::CT
{
	class GlProjectiveObject : public GlObject
	{
	public:
		GlProjectiveObject(GlObject& wrapped, SharedImageSet* set);
		/// `matrix` maps world mm to normalised detector coordinates (-1..1) of an image of
		/// `detector`'s extent.
		GlProjectiveObject(GlObject& wrapped, const ImageDescriptor& detector, const Eigen::Matrix4d& matrix);

		GlObject& object() const { return m_wrapped; }
		int which() const { return m_which; }
		void setWhich(int which) { m_which = which; }

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override { return {}; }
		std::string typeName() const override { return "GlProjectiveObject"; }

		/// The detector-to-view mapping M0 of the frame drawn now: world mm to image mm about the
		/// image centre, y pointing down. False when the frame does not exist (nothing is drawn).
		bool frameMatrix(Eigen::Matrix4d& m0) const;
		/// The view state the wrapped object is drawn with in `view` for the detector mapping m0.
		static GL::ViewState composedState(const GL::ViewState& view, const Eigen::Matrix4d& m0);

	private:
		enum class Mode
		{
			Pinhole,
			FanBeamRows,
			CylindricalStrips
		};
		/// How the frame is drawn; the frame index is resolved (-1 to the current frame).
		Mode mode(int frame) const;
		int frameIndex() const { return m_which < 0 && m_set ? m_set->focusIndex() : m_which; }
		/// Draws the wrapped object with `state`, then puts `saved` back into the view.
		void drawWith(GlView& view, const GL::ViewState& state, const GL::ViewState& saved);
		/// False when the frame's rays cannot be formed (the caller falls back to one pinhole draw).
		bool drawRows(GlView& view, int frame, const GL::ViewState& saved, const GL::ViewState& working);
		/// False when the detector geometry gives no usable strips (the caller falls back likewise).
		bool drawStrips(GlView& view, int frame, const GL::ViewState& saved, const GL::ViewState& working);

		GlObject& m_wrapped;
		SharedImageSet* m_set = nullptr;
		Eigen::Matrix4d m_projection = Eigen::Matrix4d::Identity();
		int m_which = -1;
	};

	/// An annotation shown in a frame's 2D view the same way. Its look (colour, label, name, ...)
	/// is the wrapped annotation's; the wrapper's own setters change only the wrapper.
	class GlProjectiveAnnotation : public GlAnnotation
	{
	public:
		GlProjectiveAnnotation(GlAnnotation& wrapped, SharedImageSet* set);
		GlProjectiveAnnotation(GlAnnotation& wrapped, const ImageDescriptor& detector, const Eigen::Matrix4d& matrix);

		GlAnnotation& annotation() const { return m_annotation; }
		int which() const { return m_object.which(); }
		void setWhich(int which) { m_object.setWhich(which); }

		void draw(GlView& view) override;
		Geometry::AlignedBox bounds() const override { return m_object.bounds(); }
		std::string typeName() const override { return "GlProjectiveAnnotation"; }

		Eigen::Vector4d color() const override { return m_annotation.color(); }
		double alpha() const override { return m_annotation.alpha(); }
		double lineWidth() const override { return m_annotation.lineWidth(); }
		bool labelVisible() const override { return m_annotation.labelVisible(); }
		bool labelDepthTest() const override { return m_annotation.labelDepthTest(); }
		Eigen::Vector4d labelColor() const override { return m_annotation.labelColor(); }
		std::string labelText() const override { return m_annotation.labelText(); }
		std::string name() const override { return m_annotation.name(); }

	private:
		GlAnnotation& m_annotation;
		GlProjectiveObject m_object;
	};
}
