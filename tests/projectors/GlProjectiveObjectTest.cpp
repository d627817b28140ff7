// The projective wrapper: the camera it draws with must reproduce, for any world point, the
// normalised device coordinates of the view's own mapping of the frame's projection (row by row
// for fan beams, strip by strip for cylindrical detectors); and the view and the wrapped object
// must come back unchanged whatever happens in the draw.
#include "projectors/GlProjectiveObject.h"

#include "data/DetectorPropertiesDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/PointProjection.h"
#include "host/lib/ProjectiveGeometry.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/geometry/FloatRenderTarget.h"
#include "host/gl/Program.h"

#include <epoxy/gl.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

namespace
{
	using namespace Kestrion;
	using CT::GlProjectiveAnnotation;
	using CT::GlProjectiveObject;

	// A view whose type is chosen by the test: the wrapper draws in type 0, while EdgeCases passes
	// 1 and expects no draw.
	class TestView : public GlView
	{
	public:
		explicit TestView(int type = 0)
			: m_type(type)
		{
		}
		int type() const override { return m_type; }

	private:
		int m_type;
	};

	/// Remembers the state it was drawn with; optionally throws from its draw.
	class RecordingMesh : public GlMesh
	{
	public:
		void draw(GlView& view) override
		{
			// Counting and recording come before the throw, so a draw that fails still shows up as
			// one draw with its state.
			++draws;
			// Copied by value, because the wrapper puts the view's own state back once the draw is
			// over.
			drawnWith = view.viewState();
			states.push_back(drawnWith);
			// These settings hold only during the draw, so they are sampled here; EdgeCases checks
			// that they are back to their former values afterwards.
			inTwoD = drawIn2D() && displayMode() == 4 && drawnThroughWrapper();
			if (throwInDraw)
				throw std::runtime_error("draw failed");
		}
		Geometry::AlignedBox bounds() const override { return box; }
		int draws = 0;
		bool inTwoD = false;
		bool throwInDraw = false;
		GL::ViewState drawnWith;
		// One entry per call in drawing order: one for a flat detector, one per row for fan beams,
		// one per strip for cylinders.
		std::vector<GL::ViewState> states;
		// Used by the wrapper to cull fan-beam rows. A mesh whose box is left at its default is
		// drawn in every row, which the fan-beam test using drawnStates relies on.
		Geometry::AlignedBox box;
	};

	/// A 2D image view: image mm to clip coordinates with zoom and pan, optionally mirrored.
	GL::ViewState imageView(bool mirrored)
	{
		GL::ViewState s;
		// Without pan or zoom, 160 mm from the centre reaches the edge of clip space in x and 110
		// mm in y. With the zoom and pan below, x = 100 mm lands at (130 + 12) / 160 = 0.8875, or
		// at (-130 + 12) / 160 = -0.7375 when mirrored.
		s.projection = Eigen::Vector4d(1.0 / 160, 1.0 / 110, -1e-3, 1).asDiagonal();
		s.modelView = Eigen::Matrix4d::Identity();
		s.modelView(0, 0) = mirrored ? -1.3 : 1.3;
		s.modelView(1, 1) = 1.3;
		s.modelView(0, 3) = 12;
		s.modelView(1, 3) = -7;
		s.viewport = Eigen::Vector4i(0, 0, 120, 80);
		return s;
	}

	std::unique_ptr<SharedImageSet> projectionSet()
	{
		auto set = CT::TestSets::projectionSet(4);
		// Written through the reference held by the set's metadata, so the wrapper sees this
		// geometry when it reads the set.
		CT::ConeBeamMetadata::get(*set)->geometry() = CT::TestSets::circularGeometry(360.0);
		return set;
	}

	Eigen::Vector2d ndc(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
	{
		// The divide by w cancels any common factor of the matrix, even a negative one, so two
		// cameras that differ by scale compare equal here. The sign of w has to be checked
		// separately.
		const Eigen::Vector4d c = m * p.homogeneous();
		return c.head<2>() / c.w();
	}

	TEST(GlProjectiveObject, DrawsWithACameraThatReproducesTheViewsMappingOfTheFrame)
	{
		auto set = projectionSet();
		RecordingMesh mesh;
		GlProjectiveObject wrapper(mesh, set.get());
		// The fixed seed gives the same points on every run, so a failure can be repeated.
		std::mt19937 random(7);
		std::uniform_real_distribution<double> coordinate(-60.0, 60.0);
		for (bool mirrored : {false, true})
			for (int which : {0, 3})
			{
				SCOPED_TRACE(std::string(mirrored ? "mirrored" : "plain") + " view, frame " + std::to_string(which));
				TestView view;
				view.setViewState(imageView(mirrored));
				wrapper.setWhich(which);
				wrapper.draw(view);
				ASSERT_EQ(mesh.draws, 1);
				// The mesh is shared by the four combinations of view and frame, so the counter
				// starts again for each.
				mesh.draws = 0;
				EXPECT_TRUE(mesh.inTwoD);

				const Eigen::Vector3d e = set->get(which)->descriptor().extent();
				// World to image millimetres: the frame's matrix gives coordinates from -1 to 1
				// across the image, and half the extent scales them to mm about the centre.
				const Eigen::Matrix4d m0 = Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1).asDiagonal() * CT::GeometryUtils::matrixGlToImageTopLeft(*set, which);
				const Eigen::Matrix4d expected = view.viewState().projection * view.viewState().modelView * m0;
				// Only the product matters; how the wrapper divides the camera between projection
				// and model view is left open. Positions in x and y are compared rather than
				// matrices, since depth may be mapped differently.
				const Eigen::Matrix4d drawn = mesh.drawnWith.projection * mesh.drawnWith.modelView;
				for (int n = 0; n < 20; ++n)
				{
					const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
					EXPECT_LT((ndc(drawn, p) - ndc(expected, p)).norm(), 1e-6) << p.transpose();
					const Eigen::Vector4d c = drawn * p.homogeneous();
					// A negative w would give the same x and y after the divide, yet OpenGL would
					// clip the point away, so the comparison above cannot catch it.
					EXPECT_GT(c.w(), 0.0);
					EXPECT_LT(std::abs(c.z() / c.w()), 1.0) << "between the near and far planes";
				}
				EXPECT_EQ(mesh.drawnWith.viewport, view.viewState().viewport);
				EXPECT_EQ(view.viewState().projection, imageView(mirrored).projection) << "view state put back";
			}
	}

	Eigen::Matrix4d halfExtent(const Eigen::Vector3d& e) { return Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1).asDiagonal(); }

	/// The view's own mapping of frame `frame`: world mm to the view's clip coordinates.
	Eigen::Matrix4d composite(const SharedImageSet& set, int frame, const GL::ViewState& view)
	{
		return view.projection * view.modelView * halfExtent(set.get(frame)->descriptor().extent()) * CT::GeometryUtils::matrixGlToImageTopLeft(set, frame);
	}

	/// The principal point of a world-to-clip matrix: the image of the direction along which w grows.
	Eigen::Vector2d principal(const Eigen::Matrix4d& c)
	{
		// Row 3 yields w, so its first three entries are the world direction in which w grows
		// fastest. Fed in with a zero fourth component, it is a point at infinity, and its image
		// is where the viewing axis meets the image. The divisor is the squared length of that
		// direction, so the matrix must be a perspective one.
		const Eigen::Vector3d d = c.row(3).head<3>().transpose();
		const Eigen::Vector4d h = c * Eigen::Vector4d(d.x(), d.y(), d.z(), 0);
		return h.head<2>() / h.w();
	}

	/// The states a mesh is drawn with through the wrapper of `frame` in a view of `state`.
	std::vector<GL::ViewState> drawnStates(SharedImageSet& set, int frame, const GL::ViewState& state)
	{
		// Uses a fresh mesh, wrapper and view, so the returned states belong to this one draw. The
		// mesh is declared first and so outlives the wrapper that refers to it.
		RecordingMesh mesh;
		GlProjectiveObject wrapper(mesh, &set);
		wrapper.setWhich(frame);
		TestView view;
		view.setViewState(state);
		wrapper.draw(view);
		return mesh.states;
	}

	/// Where the data model's own projection of `frame` puts p in the view.
	Eigen::Vector2d seenInView(SharedImageSet& set, int frame, const GL::ViewState& state, const Eigen::Vector3d& p)
	{
		const Eigen::Vector2d t = CT::Utils::project(set, frame, {p}, ImageMath::TextureCoordinates).at(0);
		// The extent turns texture coordinates into mm about the centre: with a width of 200 mm,
		// 0.75 becomes (0.75 - 0.5) * 200 = 50 mm.
		const Eigen::Vector3d e = set.get(frame)->descriptor().extent();
		// Texture coordinates (y from the top row) to image mm about the centre, y down as in M0.
		return ndc(state.projection * state.modelView, Eigen::Vector3d((t.x() - 0.5) * e.x(), (t.y() - 0.5) * e.y(), 0));
	}

	class PointAnnotation : public GlPointBasedAnnotation
	{
	public:
		void draw(GlView&) override { ++draws; }
		int draws = 0;
	};

	TEST(GlProjectiveObject, FanBeamRowsShowTheObjectShiftedByTheHeightEachRowSees)
	{
		auto set = projectionSet();
		CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*set)->geometry();
		// Changes the set's own geometry through the reference, so it must happen before the
		// wrapper draws.
		geometry.useFanBeam = true;
		const int frame = 1;
		std::mt19937 random(5);
		std::uniform_real_distribution<double> coordinate(-60.0, 60.0);
		for (bool mirrored : {false, true})
		{
			SCOPED_TRACE(mirrored ? "mirrored view" : "plain view");
			const GL::ViewState state = imageView(mirrored);
			const int rows = state.viewport[3];
			RecordingMesh mesh;
			// A box smaller than the detector's field, so that some rows miss it and are skipped;
			// the size checks further down confirm that both kinds of row occur.
			mesh.box.min = Eigen::Vector3d::Constant(-30);
			mesh.box.max = Eigen::Vector3d::Constant(30);
			GlProjectiveObject wrapper(mesh, set.get());
			wrapper.setWhich(frame);
			TestView view;
			view.setViewState(state);
			wrapper.draw(view);

			// Each row's height: the source S, the vertical v from the central ray's end E to the edge
			// ray's, the detector centre at the source-detector distance along the axis, and the image
			// centre's and the whole image's height in the view.
			const Eigen::Matrix4d c = composite(*set, frame, state);
			// Rays through the image centre and through the middle of the edge at texture y = 1.
			// The difference of their ends gives v, which therefore points towards increasing
			// texture y.
			const auto rays = CT::Utils::backproject(*set, frame, {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.5, 1.0)}, ImageMath::TextureCoordinates);
			ASSERT_EQ(rays.size(), 2u);
			const Eigen::Vector3d v = (rays[1].end() - rays[0].end()).normalized();
			// Takes a point on the central axis from normalised image space back to the world; the
			// result is homogeneous and needs the divide by w below. It only gives a direction
			// from the source, along which the detector centre is then placed at the
			// source-detector distance.
			const Eigen::Vector4d axis = geometry.matrixWorldToNormalizedImage(frame, set->size()).inverse() * Eigen::Vector4d(0, 0, 1, 1);
			const Eigen::Vector3d centre = rays[0].start() + geometry.sourceDetDistance * (axis.head<3>() / axis.w() - rays[0].start()).normalized();
			const Eigen::Matrix4d pv = state.projection * state.modelView;
			const double a = ndc(pv, Eigen::Vector3d::Zero()).y();
			const Eigen::Vector3d e = set->get(frame)->descriptor().extent();
			// Kept signed, so in a view that flips y the heights change direction along with the
			// image.
			const double b = ndc(pv, Eigen::Vector3d(0, e.y() / 2, 0)).y() - ndc(pv, Eigen::Vector3d(0, -e.y() / 2, 0)).y();
			const double y0 = principal(c).y();
			// The row's middle in normalised device coordinates, measured from the image centre,
			// as a fraction of the image height, then in detector mm. In this view a = -7 / 110 =
			// -0.064, and of 80 rows row 37 has its middle at 75 / 80 - 1 = -0.0625, so its height
			// is nearly zero.
			auto height = [&](int r) { return ((2.0 * r + 1.0) / rows - 1.0 - a) / b * geometry.detSizeY; };

			std::vector<int> visibleRows;
			for (int r = 0; r < rows; ++r)
			{
				// The position along v of the plane that this row sees. Comparing it with the
				// box's two corners along v tells whether the row can show anything.
				const double plane = v.dot(centre + height(r) * v);
				// The product is negative when the plane lies between the corners. The limit of 1
				// instead of 0 also admits planes a hair outside: for corners at -30 and 30, a
				// plane at 30.01 gives 0.6 and counts, while one at 31 gives 61 and does not.
				if ((v.dot(mesh.box.min) - plane) * (v.dot(mesh.box.max) - plane) <= 1.0)
					visibleRows.push_back(r);
			}
			ASSERT_GT(visibleRows.size(), 5u);
			ASSERT_LT(visibleRows.size(), size_t(rows) - 5) << "the bounds cull some rows";
			// Must hold before the loop below, which pairs the k-th draw with the k-th visible row
			// and so also requires the rows to be drawn in ascending order.
			ASSERT_EQ(mesh.states.size(), visibleRows.size());
			for (std::size_t k = 0; k < mesh.states.size(); ++k)
			{
				const GL::ViewState& drawn = mesh.states[k];
				const int r = visibleRows[k];
				ASSERT_EQ(drawn.viewport, Eigen::Vector4i(state.viewport[0], state.viewport[1] + r, state.viewport[2], 1));
				const Eigen::Matrix4d m = drawn.projection * drawn.modelView;
				for (int n = 0; n < 20; ++n)
				{
					const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
					// Row r shows the object as the flat camera would see it after moving it by
					// -height(r) along v, which brings the plane at the row's height to the
					// central one.
					const Eigen::Vector2d flat = ndc(c, p - height(r) * v);
					// The viewport is one pixel high, so the y range of the full view is stretched
					// by the number of rows about the principal point. With 80 rows an offset of
					// 0.0125 becomes 1, the edge of the row.
					const Eigen::Vector2d expected(flat.x(), rows * (flat.y() - y0));
					ASSERT_LT((ndc(m, p) - expected).norm(), 1e-6) << "row " << r << " point " << p.transpose();
				}
			}
			EXPECT_EQ(view.viewState().viewport, state.viewport) << "view state put back";
			EXPECT_FALSE(mesh.drawnThroughWrapper());

			PointAnnotation points;
			GlProjectiveObject pointWrapper(points, set.get());
			pointWrapper.setWhich(frame);
			// Reuses the view of the mesh draw, so the row count is right only if that draw put
			// the full viewport back.
			pointWrapper.draw(view);
			EXPECT_EQ(points.draws, rows) << "a point-based annotation is drawn in every row";
		}
	}

	TEST(GlProjectiveObject, CylindricalDetectorsAreDrawnInStripsThatUnrollTheCylinder)
	{
		auto set = projectionSet();
		const CT::ConeBeamGeometry& geometry = CT::ConeBeamMetadata::get(*set)->geometry();
		auto& detector = CT::DetectorPropertiesDataComponent::getOrCreate(*set);
		detector.p_curvature.setValue(CT::DetectorPropertiesDataComponent::CYLINDRICAL);
		// The lists are deliberately shorter than the set: two radii and one offset. Frame 0 finds
		// both, frame 1 only a radius and frame 3 neither, in which case the cases below expect a
		// radius of 1000 mm and no offset.
		detector.p_radius.setValue(std::vector<float>{1200.0f, 900.0f});
		detector.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>{Eigen::Vector2d(8, 0)});

		struct Case
		{
			const char* name;
			int frame;
			int width;
			bool mirrored;
			// The values the wrapper should end up using after any fallback, not inputs to it.
			double radius, offset; ///< mm
			// Expected strip widths in columns, from left to right. The width is a tenth of the
			// viewport's, rounded down but at least one: 95 columns give ten strips of 9 and a
			// rest of 5, 100 give ten of 10, and 7 give seven of 1.
			std::vector<int> strips;
		};
		const std::vector<int> ninetyFive = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 5};
		const Case cases[] = {
			{"radius and offset from the lists, 95 columns", 0, 95, false, 1200, 8, ninetyFive},
			{"mirrored view", 0, 95, true, 1200, 8, ninetyFive},
			{"frame beyond the lists, 100 columns", 3, 100, false, 1000, 0, std::vector<int>(10, 10)},
			{"radius from the list, offset beyond it", 1, 100, false, 900, 0, std::vector<int>(10, 10)},
			{"narrower than ten columns", 3, 7, false, 1000, 0, std::vector<int>(7, 1)},
		};
		std::mt19937 random(9);
		std::uniform_real_distribution<double> coordinate(-60.0, 60.0);
		for (const Case& cs : cases)
		{
			SCOPED_TRACE(cs.name);
			GL::ViewState state = imageView(cs.mirrored);
			// An origin away from zero shows whether strip positions are added to the viewport's
			// own corner.
			state.viewport = Eigen::Vector4i(4, 6, cs.width, 80);
			RecordingMesh mesh;
			GlProjectiveObject wrapper(mesh, set.get());
			wrapper.setWhich(cs.frame);
			TestView view;
			view.setViewState(state);
			wrapper.draw(view);
			ASSERT_EQ(mesh.states.size(), cs.strips.size());

			// Lengths in normalised device units of the view: the detector's width there over its
			// width in mm; the image centre s, the principal point g and the focal length D (depth
			// along the viewing axis over the width one unit of y spans at that depth).
			const Eigen::Matrix4d c = composite(*set, cs.frame, state);
			const Eigen::Matrix4d pv = state.projection * state.modelView;
			const Eigen::Vector3d e = set->get(cs.frame)->descriptor().extent();
			// The norm drops the sign, so plain and mirrored views share one positive scale. If
			// the image is as wide as the detector, it is 1.3 / 160 = 0.008125 per mm, and a
			// radius of 1200 mm becomes 9.75.
			const double unit = (ndc(pv, Eigen::Vector3d(e.x() / 2, 0, 0)) - ndc(pv, Eigen::Vector3d(-e.x() / 2, 0, 0))).norm() / geometry.detSizeX;
			const double radius = cs.radius * unit, offset = cs.offset * unit;
			const double s = ndc(pv, Eigen::Vector3d::Zero()).x();
			const double g = principal(c).x(), g_y = principal(c).y();
			const Eigen::Vector3d source = CT::Utils::backproject(*set, cs.frame, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::TextureCoordinates).at(0).start();
			const Eigen::Matrix4d inverse = c.inverse();
			// Unprojects a clip position at depth 0 into the world.
			auto world = [&](double x, double y) { return Eigen::Vector3d((inverse * Eigen::Vector4d(x, y, 0, 1)).hnormalized()); };
			// Distance from the source along the viewing axis, divided by the world length of one
			// unit step in x. The absolute value keeps it positive whichever way w grows.
			const double focal = std::abs((world(0, 0) - source).dot(c.row(3).head<3>().normalized())) / (world(0, 0) - world(1, 0)).norm();

			int start = 0;
			for (std::size_t k = 0; k < mesh.states.size(); ++k)
			{
				const GL::ViewState& drawn = mesh.states[k];
				const int columns = cs.strips[k];
				ASSERT_EQ(drawn.viewport, Eigen::Vector4i(4 + start, 6, columns, 80)) << "strip " << k;
				// The strip's edges in the full view's coordinates: for 95 columns, the second
				// strip starts at column 9 and runs from 18 / 95 - 1 = -0.811 to 36 / 95 - 1 =
				// -0.621.
				const double xL = 2.0 * start / cs.width - 1.0, xR = 2.0 * (start + columns) / cs.width - 1.0;
				// x' on the flat plane and the magnification of each edge.
				auto unrolled = [&](double x) { return radius * std::sin((x - s + offset) / radius) + s; };
				auto magnification = [&](double x) {
					// The angle on the cylinder is arc length over radius. At angle 0 the
					// magnification is 1, and it grows to both sides as the cosine falls: with
					// focal 12 and radius 10, an angle of 0.1 gives 12 / 11.95 = 1.004.
					const double theta = (x - s + offset) / radius;
					return focal / (focal - radius + radius * std::cos(theta));
				};
				// Measured from the principal point, because the homography scales about it.
				const double uL = unrolled(xL) - g, uR = unrolled(xR) - g;
				// The homography (u, y) -> (u m, y m) through both edges is diag(1, 1) over the
				// denominator delta u + epsilon = 1 / m, inverted in closed form.
				const double delta = (1.0 / magnification(xR) - 1.0 / magnification(xL)) / (uR - uL);
				// Makes delta u + epsilon equal 1 / m at the left edge; the slope delta then makes
				// it right at the other edge too.
				const double epsilon = 1.0 / magnification(xL) - delta * uL;
				const Eigen::Matrix4d m = drawn.projection * drawn.modelView;
				for (int n = 0; n < 20; ++n)
				{
					const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
					const Eigen::Vector2d flat = ndc(c, p);
					const double X = flat.x() - g;
					// Solves X = u / (delta u + epsilon) for u, which takes the flat camera's
					// position back to the plane that the strip unrolls.
					const double u = X * epsilon / (1.0 - X * delta);
					// Height shrinks by the same denominator, taken at the u just found, so x has
					// to be solved first.
					const double y = (flat.y() - g_y) * (delta * u + epsilon) + g_y;
					// Carries the flat interval between the two edges linearly onto the strip's
					// interval from xL to xR.
					const double x = xL + (u + g - (uL + g)) * (xR - xL) / (uR - uL);
					// Stretches the strip to its own viewport: xL goes to -1, and xR, which is 2 *
					// columns / width further on, goes to 1.
					const Eigen::Vector2d expected(double(cs.width) / columns * (x - xL) - 1.0, y);
					ASSERT_LT((ndc(m, p) - expected).norm(), 1e-6) << "strip " << k << " point " << p.transpose();
				}
				start += columns;
			}
			// The strips join without gaps and together cover the viewport's width.
			EXPECT_EQ(start, cs.width);
			EXPECT_EQ(view.viewState().viewport, state.viewport) << "view state put back";
		}
	}

	TEST(GlProjectiveObject, CylindricalStripsPutPointsWhereTheCurvedDetectorSeesThem)
	{
		// Independent of the strip formulas: the point's place on the unrolled detector from the
		// data model's own projection onto a cylinder (radius and offset given per frame: the data
		// model's fallback radius is another one).
		auto set = projectionSet();
		auto& detector = CT::DetectorPropertiesDataComponent::getOrCreate(*set);
		detector.p_curvature.setValue(CT::DetectorPropertiesDataComponent::CYLINDRICAL);
		const int frame = 2;
		for (double radius : {1000.0, 700.0})
		{
			SCOPED_TRACE("radius " + std::to_string(radius));
			// One entry for each of the four frames, so no fallback value comes into play.
			detector.p_radius.setValue(std::vector<float>(4, float(radius)));
			detector.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>(4, Eigen::Vector2d(6, 0)));
			GL::ViewState state = imageView(false);
			state.viewport = Eigen::Vector4i(0, 0, 100, 80);
			const std::vector<GL::ViewState> states = drawnStates(*set, frame, state);
			ASSERT_EQ(states.size(), 10u);
			std::mt19937 random(13);
			std::uniform_real_distribution<double> coordinate(-80.0, 80.0);
			int checked = 0;
			for (int n = 0; n < 40; ++n)
			{
				const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
				const Eigen::Vector2d seen = seenInView(*set, frame, state, p);
				// The strip that should show the point, each being a tenth of the width: x = 0.25
				// gives 1.25 / 2 * 10 = 6.25, so strip 6. Points outside the view have no strip
				// and are skipped.
				const int strip = int(std::floor((seen.x() + 1.0) / 2.0 * 10));
				if (strip < 0 || strip > 9)
					continue;
				const GL::ViewState& drawn = states[size_t(strip)];
				const Eigen::Vector2d local = ndc(drawn.projection * drawn.modelView, p);
				// Back from the strip's viewport to the full one.
				const double x = 2.0 * (drawn.viewport[0] + (local.x() + 1.0) / 2.0 * drawn.viewport[2]) / 100.0 - 1.0;
				// Within a strip the cylinder is followed linearly between the strip's edges.
				EXPECT_NEAR(x, seen.x(), 2e-4) << p.transpose();
				// Strips keep the full height of the viewport, so y needs no conversion.
				EXPECT_NEAR(local.y(), seen.y(), 2e-4) << p.transpose();
				++checked;
			}
			// Keeps the test from passing merely because most points fell outside the view.
			EXPECT_GT(checked, 20);
		}
	}

	TEST(GlProjectiveObject, FanBeamRowsPutPointsWhereTheFanBeamDetectorSeesThem)
	{
		// Independent of the row formulas: the data model's fan-beam projection (points reach the
		// rows unmagnified, along the rows they are projected from the source).
		auto set = projectionSet();
		CT::ConeBeamMetadata::get(*set)->geometry().useFanBeam = true;
		const int frame = 1;
		for (bool flipped : {false, true})
		{
			SCOPED_TRACE(flipped ? "view with the image's top row up" : "plain view");
			GL::ViewState state = imageView(false);
			if (flipped)
				state.projection(1, 1) *= -1;
			const std::vector<GL::ViewState> states = drawnStates(*set, frame, state);
			const int rows = state.viewport[3];
			ASSERT_EQ(int(states.size()), rows);
			std::mt19937 random(17);
			std::uniform_real_distribution<double> coordinate(-60.0, 60.0);
			int shown = 0;
			for (int n = 0; n < 20; ++n)
			{
				const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
				const Eigen::Vector2d seen = seenInView(*set, frame, state, p);
				// A fractional row counted from the viewport's lower edge: y = 0 in 80 rows gives
				// 40.0, and the whole part is the row.
				const double seenRow = (seen.y() + 1.0) / 2.0 * rows;
				std::vector<int> shownIn;
				for (const GL::ViewState& drawn : states)
				{
					const Eigen::Vector2d local = ndc(drawn.projection * drawn.modelView, p);
					// A point beyond this range is clipped from the row's viewport, so the
					// remaining rows are the ones that display it.
					if (std::abs(local.y()) <= 1.0)
					{
						shownIn.push_back(drawn.viewport[1]);
						EXPECT_NEAR(local.x(), seen.x(), 1e-6);
					}
				}
				// A row shows a slab of heights about its middle, thinner than the row where the
				// object is magnified, so a single point may fall between rows; but never into another.
				for (int r : shownIn)
					EXPECT_EQ(r - state.viewport[1], int(std::floor(seenRow))) << p.transpose();
				shown += !shownIn.empty();
			}
			// Points may fall between rows, so not all of them are expected; this lower bound only
			// ensures that the checks above ran for some.
			EXPECT_GE(shown, 6);
		}
	}

	TEST(GlProjectiveObject, EdgeCases)
	{
		struct Case
		{
			const char* name;
			int viewType;
			// Runs after the wrapper is built and before the draw, so a case can alter the set,
			// the mesh or the wrapper.
			std::function<void(SharedImageSet&, RecordingMesh&, GlProjectiveObject&)> setup;
			int draws;
		};
		const Case cases[] = {
			{"a view other than the 2D image view", 1, [](auto&, auto&, auto&) {}, 0},
			{"an invisible wrapped object", 0, [](auto&, RecordingMesh& m, auto&) { m.setVisible(false); }, 0},
			{"an invisible wrapper", 0, [](auto&, auto&, GlProjectiveObject& w) { w.setVisible(false); }, 0},
			{"a frame beyond the set", 0, [](auto&, auto&, GlProjectiveObject& w) { w.setWhich(4); }, 0},
			{"a throwing draw", 0, [](auto&, RecordingMesh& m, auto&) { m.throwInDraw = true; }, 1},
			{"the current frame", 0, [](SharedImageSet& s, auto&, auto&) { s.setSelection(Selection(std::vector<int>{2})); }, 1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = projectionSet();
			RecordingMesh mesh;
			// Differs from the mode 4 used during the wrapped draw, so a mode that is not put back
			// shows up below.
			mesh.setDisplayMode(1);
			GlProjectiveObject wrapper(mesh, set.get());
			c.setup(*set, mesh, wrapper);
			TestView view(c.viewType);
			view.setViewState(imageView(false));
			if (mesh.throwInDraw)
				EXPECT_THROW(wrapper.draw(view), std::runtime_error);
			else
				wrapper.draw(view);
			// The checks from here on also follow the throwing case: the exception must reach the
			// caller, and the view and the mesh must be restored all the same.
			EXPECT_EQ(mesh.draws, c.draws);
			EXPECT_EQ(view.viewState().modelView, imageView(false).modelView);
			EXPECT_FALSE(mesh.drawIn2D());
			EXPECT_EQ(mesh.displayMode(), 1);
			EXPECT_FALSE(mesh.drawnThroughWrapper());
		}

		// -1 follows the current frame.
		auto set = projectionSet();
		set->setSelection(Selection(std::vector<int>{2}));
		RecordingMesh current, second;
		TestView view;
		view.setViewState(imageView(false));
		// No frame is set on this wrapper, so it takes the set's selection, frame 2, and must
		// match the wrapper fixed to that frame below.
		GlProjectiveObject(current, set.get()).draw(view);
		GlProjectiveObject fixed(second, set.get());
		fixed.setWhich(2);
		fixed.draw(view);
		EXPECT_TRUE(current.drawnWith.projection.isApprox(second.drawnWith.projection));
		EXPECT_TRUE(current.drawnWith.modelView.isApprox(second.drawnWith.modelView));
	}

	TEST(GlProjectiveObject, WithoutASetTheFixedDetectorProjectionServes)
	{
		RecordingMesh mesh;
		ImageDescriptor detector(PixelType::Float, 100, 50);
		// 100 by 50 pixels of 2 mm make a detector of 200 by 100 mm, whose halves, 100 and 50,
		// scale the matrix in the expected mapping below.
		detector.spacing = Eigen::Vector3d(2, 2, 1);
		// The translation applies first and puts the world origin at z = -600 before the frustum
		// projects it.
		const Eigen::Matrix4d matrix = ProjectiveGeometry::frustumMatrix(-20, 20, -10, 10, 100, 2000) * Eigen::Affine3d(Eigen::Translation3d(0, 0, -600)).matrix();
		GlProjectiveObject wrapper(mesh, detector, matrix);
		TestView view;
		view.setViewState(imageView(false));
		wrapper.draw(view);
		ASSERT_EQ(mesh.draws, 1);
		Eigen::Matrix4d m0 = Eigen::Vector4d(100, 50, 0.5, 1).asDiagonal() * matrix;
		// The given matrix has y pointing up while image mm run downwards, so the row is negated.
		m0.row(1) *= -1;
		const Eigen::Matrix4d expected = view.viewState().projection * view.viewState().modelView * m0;
		for (const Eigen::Vector3d& p : {Eigen::Vector3d(10, 5, 3), Eigen::Vector3d(-30, 2, -40)})
			EXPECT_LT((ndc(mesh.drawnWith.projection * mesh.drawnWith.modelView, p) - ndc(expected, p)).norm(), 1e-6);
		EXPECT_EQ(wrapper.typeName(), "GlProjectiveObject");
		EXPECT_TRUE(wrapper.bounds().isEmpty());
	}
}

namespace
{
	/// Draws one world point as a single pixel with the view's current matrices.
	class PointMarker : public GlObject
	{
	public:
		explicit PointMarker(const Eigen::Vector3d& point)
			: m_point(point)
		{
		}
		void draw(GlView& view) override
		{
			// The position comes from a uniform, so a single vertex can be drawn without any
			// vertex data.
			static const std::string vertex = "#version 450\nuniform mat4 mvp;\nuniform vec3 point;\nvoid main() { gl_Position = mvp * vec4(point, 1.0); gl_PointSize = 1.0; }\n";
			static const std::string fragment = "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";
			auto program = GL::Program::create(vertex, fragment);
			ASSERT_TRUE(program);
			program->setArgument("mvp", Eigen::Matrix4d(view.viewState().projection * view.viewState().modelView));
			program->setArgument("point", m_point);
			program->use();
			const Eigen::Vector4i& v = view.viewState().viewport;
			// The view state only carries the viewport; the marker has to hand it to OpenGL
			// itself, or the point would be placed in whatever viewport was set before.
			glViewport(v[0], v[1], v[2], v[3]);
			glDrawArrays(GL_POINTS, 0, 1);
		}

	private:
		Eigen::Vector3d m_point;
	};

	class GlProjectiveObjectDrawing : public Kestrion::Test::GlTest
	{
	};

	TEST_F(GlProjectiveObjectDrawing, AWorldPointLandsOnThePixelTheViewMappingGives)
	{
		auto set = projectionSet();
		const GL::ViewState state = imageView(true);
		const int width = state.viewport[2], height = state.viewport[3];
		const Eigen::Vector3d e = set->get(1)->descriptor().extent();
		const Eigen::Matrix4d m0 = Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1).asDiagonal() * CT::GeometryUtils::matrixGlToImageTopLeft(*set, 1);
		std::mt19937 random(11);
		std::uniform_real_distribution<double> coordinate(-40.0, 40.0);
		int drawn = 0;
		for (int n = 0; n < 8; ++n)
		{
			const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
			// From -1..1 to pixels: x = -0.5 in a width of 120 gives 0.5 * 0.5 * 120 = 30.
			const Eigen::Vector2d pixel = ((ndc(state.projection * state.modelView * m0, p).array() + 1.0) * 0.5 * Eigen::Array2d(width, height)).matrix();
			// A point on a pixel border could land on either side.
			if ((pixel.array() - pixel.array().floor()).min(pixel.array().ceil() - pixel.array()).minCoeff() < 0.05)
				continue;
			PointMarker marker(p);
			GlProjectiveObject wrapper(marker, set.get());
			wrapper.setWhich(1);
			TestView view;
			view.setViewState(state);
			auto image = Kestrion::Test::renderFloat(width, height, [&] { wrapper.draw(view); }, "projected point");
			ASSERT_TRUE(image);
			const int x = int(std::floor(pixel.x())), y = int(std::floor(pixel.y()));
			// Summed over the whole image, so a point drawn at the right pixel and again elsewhere
			// fails too, as does one drawn although it lies outside the view.
			double total = 0;
			for (std::int64_t i = 0; i < image->elementCount(); ++i)
				total += (*image)[i];
			if (x >= 0 && y >= 0 && x < width && y < height)
			{
				EXPECT_EQ(image->at(x, y), 1.0f) << p.transpose();
				EXPECT_EQ(total, 1.0);
				++drawn;
			}
			else
				EXPECT_EQ(total, 0.0);
		}
		EXPECT_GE(drawn, 3);
	}
}

namespace
{
	class RecordingAnnotation : public GlAnnotation
	{
	public:
		void draw(GlView& view) override
		{
			++draws;
			drawnWith = view.viewState();
		}
		int draws = 0;
		GL::ViewState drawnWith;
	};

	TEST(GlProjectiveAnnotation, DrawsThroughTheProjectionAndShowsTheWrappedLook)
	{
		auto set = projectionSet();
		RecordingAnnotation annotation;
		annotation.setColor(Eigen::Vector4d(0, 1, 0, 1));
		annotation.setName("needle tip");
		GlProjectiveAnnotation wrapper(annotation, set.get());
		wrapper.setWhich(2);
		EXPECT_EQ(wrapper.which(), 2);

		// Name and colour belong to the wrapped annotation: setting them on the wrapper must
		// change neither what it reports nor the annotation.
		wrapper.setColor(Eigen::Vector4d(1, 0, 0, 1));
		wrapper.setName("other");
		EXPECT_EQ(wrapper.color(), Eigen::Vector4d(0, 1, 0, 1));
		EXPECT_EQ(wrapper.name(), "needle tip");
		EXPECT_EQ(annotation.color(), Eigen::Vector4d(0, 1, 0, 1));
		EXPECT_TRUE(wrapper.bounds().isEmpty());
		EXPECT_EQ(wrapper.typeName(), "GlProjectiveAnnotation");

		TestView view;
		view.setViewState(imageView(false));
		wrapper.draw(view);
		ASSERT_EQ(annotation.draws, 1);
		// A mesh drawn through the object wrapper for the same frame and view supplies the camera
		// that the annotation should have received.
		RecordingMesh reference;
		GlProjectiveObject object(reference, set.get());
		object.setWhich(2);
		object.draw(view);
		EXPECT_TRUE(annotation.drawnWith.projection.isApprox(reference.drawnWith.projection));

		wrapper.setVisible(false);
		wrapper.draw(view);
		// Still the one draw from before: a hidden wrapper does not pass the draw on.
		EXPECT_EQ(annotation.draws, 1);
	}
}
