// One draw of the 3D geometry display of a 1000-frame projection set: all detector outlines and
// rays in one upload and one draw call (Trajectory), and the same with every frame's image laid on
// its detector (Everything), into a 256 x 256 framebuffer of the llvmpipe context.
#include "bench/GlBenchMain.h"
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "host/gui/GlViews.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <epoxy/gl.h>

namespace
{
	using namespace Kestrion;
	using CT::ConeBeamDisplayOptions;

	std::unique_ptr<SharedImageSet> circularSet(int frames)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(32, 24);
			for (int p = 0; p < 32 * 24; ++p)
				image->data()[p] = float(p % 32 + i % 7);
			set->add(std::move(image));
		}
		CT::Utils::makeConeBeamData(*set);
		CT::ConeBeamGeometry& g = CT::Utils::getConeBeamMetadata(*set)->geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 600.0;
		g.detSizeX = 300.0;
		g.detSizeY = 200.0;
		g.angleRange = 360.0;
		return set;
	}

	void drawOnce(benchmark::State& state, ConeBeamDisplayOptions::RenderMode3d mode)
	{
		auto set = circularSet(1000);
		ConeBeamDisplayOptions::get(set->components(), *set).p_renderMode3d.setValue(mode);
		CT::ConeBeamGeometryVisualisation visualisation(*set);

		GLuint framebuffer = 0, color = 0, depth = 0;
		glGenFramebuffers(1, &framebuffer);
		glGenRenderbuffers(1, &color);
		glGenRenderbuffers(1, &depth);
		glBindRenderbuffer(GL_RENDERBUFFER, color);
		glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 256, 256);
		glBindRenderbuffer(GL_RENDERBUFFER, depth);
		glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, 256, 256);
		glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
		glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
		glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
		glViewport(0, 0, 256, 256);

		GlVolumeView view;
		view.setViewState(GL::ViewState(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Vector4i(0, 0, 256, 256)));
		view.fitToBounds(visualisation.bounds());
		// The first draw makes the textures of the images; what is timed is a redraw.
		visualisation.draw(view);
		glFinish();
		for (auto _ : state)
		{
			glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
			visualisation.draw(view);
			glFinish();
		}
		state.counters["lineVertices"] = double(visualisation.lastLineVertexCount());
		glBindFramebuffer(GL_FRAMEBUFFER, 0);
		glDeleteFramebuffers(1, &framebuffer);
		glDeleteRenderbuffers(1, &color);
		glDeleteRenderbuffers(1, &depth);
	}

	void BM_DrawTrajectory1000(benchmark::State& state) { drawOnce(state, ConeBeamDisplayOptions::Trajectory); }
	void BM_DrawEverything1000(benchmark::State& state) { drawOnce(state, ConeBeamDisplayOptions::Everything); }
	BENCHMARK(BM_DrawTrajectory1000)->Unit(benchmark::kMillisecond)->UseRealTime();
	BENCHMARK(BM_DrawEverything1000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

int main(int argc, char** argv) { return Kestrion::Bench::runWithGlContext(argc, argv, [] {}); }
