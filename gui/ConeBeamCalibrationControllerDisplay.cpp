// What the calibration panel draws: the beads of the shown frame (circles with track numbers) and
// of all frames (crosses coloured by track) in the 2D view, the result labels and the trajectory
// circle in the 3D view, and the plots of the trajectory's regularity.
#include "gui/ConeBeamCalibrationController.h"

#include "gui/ConeBeamCalibrationControllerForm.h"
#include "gui/GlGeometryView.h"
#include "gui/PointEditorDialog.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/Plots.h"
#include "host/lib/CircleFit.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		using PointObject = Interactive<GlPoint, Manipulator>;
		using LineObject = Interactive<GlPolyLine, Manipulator>;

		/// The standard HSV-to-RGB conversion (h in [0, 1)).
		Eigen::Vector3d hsvToRgb(double h, double s, double v)
		{
			// The whole part of sector picks one of six colour ranges and f is the position inside
			// it. For h = 0.125 and s = v = 0.9, sector is 0.75, so i = 0, f = 0.75, p = 0.09 and
			// t = 0.6975, which gives (0.9, 0.6975, 0.09), an orange.
			const double sector = h * 6.0;
			const int i = int(std::floor(sector)) % 6;
			const double f = sector - std::floor(sector);
			const double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
			switch (i)
			{
			case 0: return {v, t, p};
			case 1: return {q, v, p};
			case 2: return {p, v, t};
			case 3: return {p, q, v};
			case 4: return {t, p, v};
			default: return {v, p, q};
			}
		}

		/// The angle (degrees) between two unit directions; rounding never takes the cosine past 1.
		double stepAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return std::acos(std::clamp(a.dot(b), -1.0, 1.0)) * 180.0 / std::numbers::pi; }

		// A zero vector comes back as it is; stepAngle then sees a dot product of 0 and gives 90
		// degrees. A vector holding NaN fails the comparison too, and analyzeTrajectory drops it
		// with its allFinite test.
		Eigen::Vector3d normalisedOrSelf(const Eigen::Vector3d& v) { return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; }

		struct CircleDeviations
		{
			std::vector<double> inPlane, outOfPlane, steps;
		};

		/// Deviations of the positions from the circle fitted through them; nothing when the fit fails.
		std::optional<CircleDeviations> circleDeviations(const std::vector<Eigen::Vector3d>& positions)
		{
			Eigen::Vector3d centre;
			double radius = 0.0;
			Eigen::Matrix3d M;
			double residual = 0.0;
			if (!Geometry::fitCircle3D(positions, centre, radius, M, &residual, false))
				return std::nullopt;
			CircleDeviations d;
			for (const Eigen::Vector3d& s : positions)
			{
				// M turns the offset from the centre into the circle's own frame, with z along the
				// plane normal. With radius 500 and q = (303, 404, 0.2), the in-plane value is 505
				// - 500 = 5 (positive means outside the circle) and the out-of-plane value is 0.2.
				const Eigen::Vector3d q = M * (s - centre);
				d.inPlane.push_back(std::sqrt(q.x() * q.x() + q.y() * q.y()) - radius);
				d.outOfPlane.push_back(q.z());
			}
			// The bound is i + 1 < size because size() - 1 would wrap around for an empty list. A
			// step is the angle between neighbouring positions as seen from the fitted centre, so
			// it has no sign and there is one step fewer than positions.
			for (size_t i = 0; i + 1 < positions.size(); ++i)
				d.steps.push_back(stepAngle(normalisedOrSelf(positions[i] - centre), normalisedOrSelf(positions[i + 1] - centre)));
			return d;
		}
	}

	Eigen::Vector3d ConeBeamCalibrationController::pixelToView(const Eigen::Vector2d& pixel, int frame) const
	{
		if (!m_projections || m_projections->empty())
			return Eigen::Vector3d(pixel.x(), pixel.y(), 0.0);
		const SharedImage* image = m_projections->get(std::clamp(frame, 0, m_projections->size() - 1));
		const ImageDescriptor& d = image->descriptor();
		const Eigen::Vector3d size(d.width, d.height, d.slices);
		// The image centre becomes the origin, and the added half makes the result the centre of
		// the pixel. With width 1000 and spacing 0.2, pixel x = 0 maps to (0 - 500 + 0.5) * 0.2 =
		// -99.9. For an image of one slice, z comes out as 0.
		return ((Eigen::Vector3d(pixel.x(), pixel.y(), 0.0) - 0.5 * size).array() + 0.5).cwiseProduct(d.spacing.array()).matrix();
	}

	std::vector<Eigen::Vector3d> ConeBeamCalibrationController::trackColors(int tracks)
	{
		std::vector<Eigen::Vector3d> colors;
		for (int k = 0; k < tracks; ++k)
		{
			// With 16 tracks, track 1 gets 0.125 + 0.0625 = 0.1875 and track 8 gets 0 + 0.5 = 0.5.
			// The sum stays below 1.875, so subtracting 1 once is enough to bring the hue back
			// into [0, 1).
			double h = (k % 8) * 0.125 + double(k) / tracks;
			if (h >= 1.0)
				h -= 1.0;
			colors.push_back(hsvToRgb(h, 0.9, 0.9));
		}
		return colors;
	}

	void ConeBeamCalibrationController::repaint2D()
	{
		if (DisplayWidgetMulti* shown = display())
			shown->update();
		if (m_view2D)
			m_view2D->requestUpdate();
	}

	void ConeBeamCalibrationController::clearFramePointObjects()
	{
		// The view was given raw pointers, so the objects must leave it before the vector destroys
		// them. m_view2D turns null when the view is deleted, and then only the vector is emptied.
		for (const auto& object : m_framePointObjects)
			if (m_view2D)
				m_view2D->glView()->removeObject(object.get());
		m_framePointObjects.clear();
	}

	void ConeBeamCalibrationController::clearAllPointObjects()
	{
		for (const auto& object : m_allPointObjects)
			if (m_view2D)
				m_view2D->glView()->removeObject(object.get());
		m_allPointObjects.clear();
	}

	void ConeBeamCalibrationController::clearResultObjects()
	{
		for (const auto& object : m_resultObjects)
			if (m_geometryView)
				m_geometryView->removeObject(object.get());
		m_resultObjects.clear();
	}

	void ConeBeamCalibrationController::showFrame(int frame)
	{
		// For a negative frame only the editor is emptied; the points drawn in the view stay.
		if (frame < 0)
		{
			m_pointEditor->clear();
			return;
		}
		if (m_projections && frame < m_projections->size())
		{
			if (m_geometryView)
				m_geometryView->setCurrentFrame(frame);
			if (m_projections->focusIndex() != frame || m_projections->selection().size() != 1)
			{
				// Showing the frame moves the focus; the panel already follows it here.
				m_projections->setSelection(Selection(std::vector<int>{frame}));
			}
			if (m_showAllPoints)
			{
				// onShowAllPoints ends by calling showFrame again through showFocusedFrame. It
				// sets m_allPointsShown before that, so the nested call skips this branch and the
				// recursion stops after one level.
				if (!m_allPointsShown)
					onShowAllPoints(true);
				m_allPointsShown = true;
				showPoints(frame);
			}
			else
			{
				clearAllPointObjects();
				showPoints(frame);
				m_allPointsShown = false;
			}
			repaint2D();
		}
		// The editor is filled outside the test above, so it also gets the points of a frame
		// beyond the projection set.
		if (frame < int(m_localPoints.size()))
			m_pointEditor->setPoints(frame, m_localPoints[size_t(frame)]);
		else
			m_pointEditor->clear();
	}

	void ConeBeamCalibrationController::showPoints(int frame)
	{
		clearFramePointObjects();
		if (frame < 0 || frame >= int(m_localPoints.size()))
			return;
		for (const ConeBeamCalibration::PointInfo& p : m_localPoints[size_t(frame)])
		{
			auto* circle = new GlPolyLine;
			std::vector<Eigen::Vector3d> vertices;
			// The 21st vertex repeats the first and closes the outline, in steps of 18 degrees.
			// p.size serves as the radius in pixels; each vertex is converted on its own, so
			// unequal pixel spacing stretches the circle just as it stretches the image.
			for (int j = 0; j <= 20; ++j)
			{
				const double a = 2.0 * std::numbers::pi * j / 20.0;
				vertices.push_back(pixelToView(Eigen::Vector2d(p.x + p.size * std::cos(a), p.y + p.size * std::sin(a)), frame));
			}
			circle->setPoints(vertices);
			circle->setColor(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
			circle->setLabelVisible(false);
			auto* label = new GlPoint(pixelToView(Eigen::Vector2d(p.x + p.size + 7.0, p.y), frame));
			// Tracks count from 0 but are labelled from 1, so a track of -1 reads as 0.
			label->setLabelText(std::to_string(p.track + 1));
			label->setLabelColor(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
			label->setLabelVisible(true);
			label->setPointSize(0.0);
			m_framePointObjects.push_back(std::make_unique<LineObject>(circle, nullptr, true));
			m_framePointObjects.push_back(std::make_unique<PointObject>(label, nullptr, true));
			if (m_view2D)
			{
				m_view2D->glView()->addObject(m_framePointObjects[m_framePointObjects.size() - 2].get());
				m_view2D->glView()->addObject(m_framePointObjects.back().get());
			}
		}
	}

	void ConeBeamCalibrationController::onShowAllPoints(bool show)
	{
		if (!m_projections || m_projections->empty())
			return;
		clearAllPointObjects();
		clearResultObjects();
		if (show)
		{
			// Starting at 0 gives a table of at least one colour, even when there are no points or
			// none has a track.
			int largest = 0;
			for (const PointList& frame : m_localPoints)
				for (const auto& p : frame)
					largest = std::max(largest, p.track);
			const std::vector<Eigen::Vector3d> colors = trackColors(1 + largest);
			for (size_t i = 0; i < m_localPoints.size(); ++i)
				for (const auto& p : m_localPoints[i])
				{
					auto* cross = new GlPoint(pixelToView(Eigen::Vector2d(p.x, p.y), int(i)));
					cross->setShowPointsAsCrosses(true);
					// A point without a track has no colour of its own.
					const Eigen::Vector3d c = p.track >= 0 && p.track < int(colors.size()) ? colors[size_t(p.track)] : untrackedColor();
					cross->setColor(Eigen::Vector4d(c.x(), c.y(), c.z(), 1.0));
					cross->setLabelVisible(false);
					m_allPointObjects.push_back(std::make_unique<PointObject>(cross, nullptr, true));
					if (m_view2D)
						m_view2D->glView()->addObject(m_allPointObjects.back().get());
				}
			m_allPointsShown = true;
		}
		// The flag must be set before showFocusedFrame: showFrame reads it, and with the old false
		// it would delete the crosses just built.
		m_showAllPoints = show;
		showFocusedFrame();
	}

	void ConeBeamCalibrationController::showGeometry()
	{
		if (m_view2D)
			m_view2D->setVisible(false);
		if (m_view3D)
			m_view3D->setVisible(true);
		if (DisplayWidgetMulti* shown = display())
			shown->update();
	}

	void ConeBeamCalibrationController::showImages()
	{
		if (m_view2D)
			m_view2D->setVisible(true);
		if (m_view3D)
			m_view3D->setVisible(false);
		if (DisplayWidgetMulti* shown = display())
			shown->update();
	}

	void ConeBeamCalibrationController::addResultObjects(const std::vector<Eigen::Vector3d>& A, const std::vector<Eigen::Vector3d>& B, const std::vector<Eigen::Vector3d>& X)
	{
		const auto addLabels = [this](const std::vector<Eigen::Vector3d>& beads, const Eigen::Vector3d& offset, const Eigen::Vector4d& color) {
			for (size_t i = 0; i < beads.size(); ++i)
			{
				auto label = std::make_unique<GlPoint>(Eigen::Vector3d(beads[i] + offset));
				label->setLabelText(std::to_string(i));
				label->setLabelColor(color);
				label->setLabelVisible(true);
				label->setVisible(true);
				label->setPointSize(0.0);
				if (m_geometryView)
					m_geometryView->addObject(label.get());
				m_resultObjects.push_back(std::move(label));
			}
		};
		addLabels(B, -Eigen::Vector3d::Ones(), Eigen::Vector4d(1.0, 0.0, 0.5, 1.0));
		addLabels(X, Eigen::Vector3d::Ones(), Eigen::Vector4d(1.0, 1.0, 1.0, 1.0));
		addLabels(A, Eigen::Vector3d::Zero(), Eigen::Vector4d(1.0, 1.0, 0.0, 1.0));
		if (m_calibration)
		{
			auto circle = std::make_unique<GlCircle>();
			circle->setCenter(m_calibration->trajectoryCenter);
			circle->setRadius(m_calibration->trajectoryRadius);
			// The columns of the inverse are the directions that the orientation matrix maps to x
			// and y, so they span the circle's plane. A singular matrix has no inverse, and the
			// circle then keeps its default axes.
			const Eigen::FullPivLU<Eigen::Matrix3d> lu(m_calibration->trajectoryOrientation);
			if (lu.isInvertible())
			{
				const Eigen::Matrix3d inverse = lu.inverse();
				circle->setAxes(inverse.col(0), inverse.col(1));
			}
			if (m_geometryView)
				m_geometryView->addObject(circle.get());
			m_resultObjects.push_back(std::move(circle));
		}
		showGeometry();
	}

	void ConeBeamCalibrationController::analyzeTrajectory()
	{
		if (!m_calibration)
			return;
		const ConeBeamCalibration& c = *m_calibration;
		const size_t n = std::min(c.rotations.size(), c.translations.size());
		const SharedImage* first = m_projections ? m_projections->get(0) : nullptr;
		if (n == 0 || !first)
			return;
		const double w = first->descriptor().width, h = first->descriptor().height;
		std::vector<Eigen::Vector3d> sources, detectors;
		for (size_t i = 0; i < n; ++i)
		{
			// The source is the point S with R * S + t = 0. For R = identity and t = (0, 0, 1000)
			// this gives (0, 0, -1000).
			const Eigen::Vector3d S = -c.rotations[i].transpose() * c.translations[i];
			// The direction of the ray through the image centre. If K * R is singular the result
			// is not finite, and the pose is left out of both lists, which keeps them the same
			// length.
			const Eigen::Vector3d d = normalisedOrSelf((c.K * c.rotations[i]).inverse() * Eigen::Vector3d(w / 2.0, h / 2.0, 1.0));
			if (!S.allFinite() || !d.allFinite())
				continue;
			sources.push_back(S);
			// K(0, 0) is the focal length in pixels; times the pixel size it becomes a length, for
			// instance 10000 * 0.1 = 1000 mm. The detector point lies that far along the ray.
			detectors.push_back(S + d * (c.K(0, 0) * c.pixelSize));
		}
		// Both fits must succeed before a plot is cleared, so a failed fit leaves the earlier
		// curves in place.
		const auto source = circleDeviations(sources);
		if (!source)
			return;
		const auto detector = circleDeviations(detectors);
		if (!detector)
			return;
		if (m_positionPlot)
		{
			GlPlotView* plot = m_positionPlot->plotView();
			plot->clear();
			plot->setTitle("Position deviation (red = source, green = detector, solid = in-plane, dashed = out-of-plane)");
			plot->addPlot2d(source->inPlane, "r-", false, true);
			plot->addPlot2d(source->outOfPlane, "r.", false, true);
			plot->addPlot2d(detector->inPlane, "g-", false, true);
			plot->addPlot2d(detector->outOfPlane, "g.", false, true);
			plot->setAxisTitles("Frame", "Deviation in mm");
			m_positionPlot->setVisible(true);
		}
		if (m_anglePlot)
		{
			GlPlotView* plot = m_anglePlot->plotView();
			plot->clear();
			plot->setTitle("Angular deviation (red = source, green = detector)");
			plot->addPlot2d(source->steps, "r-", false, true);
			plot->addPlot2d(detector->steps, "g-", false, true);
			plot->setAxisTitles("Frame", "Deviation in deg");
			m_anglePlot->setVisible(true);
		}
	}
}
