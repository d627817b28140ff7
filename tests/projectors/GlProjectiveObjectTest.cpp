// The projective wrapper: the camera it draws with must reproduce, for any world point, the
// normalised device coordinates of the view's own mapping of the frame's projection; and the
// view and the wrapped object must come back unchanged whatever happens in the draw.
#include "projectors/GlProjectiveObject.h"

#include "data/PerFrameGeometry.h"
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
			++draws;
			drawnWith = view.viewState();
			inTwoD = drawIn2D() && displayMode() == 4 && drawnThroughWrapper();
			if (throwInDraw)
				throw std::runtime_error("draw failed");
		}
		int draws = 0;
		bool inTwoD = false;
		bool throwInDraw = false;
		GL::ViewState drawnWith;
	};

	/// A 2D image view: image mm to clip coordinates with zoom and pan, optionally mirrored.
	GL::ViewState imageView(bool mirrored)
	{
		GL::ViewState s;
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
		CT::ConeBeamMetadata::get(*set)->geometry() = CT::TestSets::circularGeometry(360.0);
		return set;
	}

	Eigen::Vector2d ndc(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
	{
		const Eigen::Vector4d c = m * p.homogeneous();
		return c.head<2>() / c.w();
	}

	TEST(GlProjectiveObject, DrawsWithACameraThatReproducesTheViewsMappingOfTheFrame)
	{
		auto set = projectionSet();
		RecordingMesh mesh;
		GlProjectiveObject wrapper(mesh, set.get());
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
				mesh.draws = 0;
				EXPECT_TRUE(mesh.inTwoD);

				const Eigen::Vector3d e = set->get(which)->descriptor().extent();
				const Eigen::Matrix4d m0 = Eigen::Vector4d(e.x() / 2, e.y() / 2, e.z() / 2, 1).asDiagonal() * CT::GeometryUtils::matrixGlToImageTopLeft(*set, which);
				const Eigen::Matrix4d expected = view.viewState().projection * view.viewState().modelView * m0;
				const Eigen::Matrix4d drawn = mesh.drawnWith.projection * mesh.drawnWith.modelView;
				for (int n = 0; n < 20; ++n)
				{
					const Eigen::Vector3d p(coordinate(random), coordinate(random), coordinate(random));
					EXPECT_LT((ndc(drawn, p) - ndc(expected, p)).norm(), 1e-6) << p.transpose();
					const Eigen::Vector4d c = drawn * p.homogeneous();
					EXPECT_GT(c.w(), 0.0);
					EXPECT_LT(std::abs(c.z() / c.w()), 1.0) << "between the near and far planes";
				}
				EXPECT_EQ(mesh.drawnWith.viewport, view.viewState().viewport);
				EXPECT_EQ(view.viewState().projection, imageView(mirrored).projection) << "view state put back";
			}
	}

	TEST(GlProjectiveObject, EdgeCases)
	{
		struct Case
		{
			const char* name;
			int viewType;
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
			mesh.setDisplayMode(1);
			GlProjectiveObject wrapper(mesh, set.get());
			c.setup(*set, mesh, wrapper);
			TestView view(c.viewType);
			view.setViewState(imageView(false));
			if (mesh.throwInDraw)
				EXPECT_THROW(wrapper.draw(view), std::runtime_error);
			else
				wrapper.draw(view);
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
		detector.spacing = Eigen::Vector3d(2, 2, 1);
		const Eigen::Matrix4d matrix = ProjectiveGeometry::frustumMatrix(-20, 20, -10, 10, 100, 2000) * Eigen::Affine3d(Eigen::Translation3d(0, 0, -600)).matrix();
		GlProjectiveObject wrapper(mesh, detector, matrix);
		TestView view;
		view.setViewState(imageView(false));
		wrapper.draw(view);
		ASSERT_EQ(mesh.draws, 1);
		Eigen::Matrix4d m0 = Eigen::Vector4d(100, 50, 0.5, 1).asDiagonal() * matrix;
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
			static const std::string vertex = "#version 450\nuniform mat4 mvp;\nuniform vec3 point;\nvoid main() { gl_Position = mvp * vec4(point, 1.0); gl_PointSize = 1.0; }\n";
			static const std::string fragment = "#version 450\nlayout(location = 0) out vec4 colour;\nvoid main() { colour = vec4(1.0); }\n";
			auto program = GL::Program::create(vertex, fragment);
			ASSERT_TRUE(program);
			program->setArgument("mvp", Eigen::Matrix4d(view.viewState().projection * view.viewState().modelView));
			program->setArgument("point", m_point);
			program->use();
			const Eigen::Vector4i& v = view.viewState().viewport;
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
		RecordingMesh reference;
		GlProjectiveObject object(reference, set.get());
		object.setWhich(2);
		object.draw(view);
		EXPECT_TRUE(annotation.drawnWith.projection.isApprox(reference.drawnWith.projection));

		wrapper.setVisible(false);
		wrapper.draw(view);
		EXPECT_EQ(annotation.draws, 1);
	}
}
