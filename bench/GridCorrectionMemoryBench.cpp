// Peak memory of the grid distortion correction beside the size of its frames. The frames show an
// 11 x 11 bead plate through a radial distortion (a field of view of 0.47 frame widths, beads of
// 60 % contrast, noise), each frame its own noise; the correction runs with its defaults (detect,
// refine, inpaint, fit, bake). The figure is the peak resident memory above what the process held
// before the correction was created: the kernel's high-water mark is reset just before (Linux
// /proc/self/clear_refs), so the peak is the correction's own. The bound it should stay within is
// four times the frames plus one working set, the peak of the same correction on one frame less
// that frame.
//
//   bench_grid_correction_memory [frames=180] [size=256]
#include "correction/GridBasedDistortionCorrection.h"
#include "bench/GlBenchContext.h"
#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace Kestrion;

namespace
{
	/// A value of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
	long statusKb(const std::string& key)
	{
		std::ifstream status("/proc/self/status");
		std::string line;
		while (std::getline(status, line))
			if (line.compare(0, key.size() + 1, key + ":") == 0)
				return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
		return -1;
	}

	/// Resets the peak resident size to the current one; false when the kernel refuses.
	bool resetPeak()
	{
		std::ofstream clear("/proc/self/clear_refs");
		clear << "5";
		clear.flush();
		return bool(clear);
	}

	std::shared_ptr<SharedImage> plateFrame(int size, unsigned seed)
	{
		const double spacing = 0.5, field = 0.47 * size * spacing, pitch = field / 7.5, bead = field / 50.0;
		ImageDescriptor d(PixelType::Float, size, size);
		d.spacing = Eigen::Vector3d(spacing, spacing, 1.0);
		auto mem = std::make_unique<TypedImage<float>>(d);
		std::mt19937 random(seed);
		std::normal_distribution<double> noise(0.0, 4.0);
		const double k = 2.0 / (field * field * field);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				const double px = spacing * (x - 0.5 * (size - 1)), py = spacing * (y - 0.5 * (size - 1));
				double value = std::hypot(px, py) <= field ? 1000.0 : 20.0;
				// The bead whose distorted position is nearest: undo the distortion approximately,
				// round to the lattice, distort again.
				const double r2 = px * px + py * py;
				const double ux = px / (1.0 + k * r2), uy = py / (1.0 + k * r2);
				const double bx = pitch * std::round(ux / pitch), by = pitch * std::round(uy / pitch);
				if (std::abs(bx) <= 5.5 * pitch && std::abs(by) <= 5.5 * pitch && std::hypot(px, py) <= field)
				{
					const double s = 1.0 + k * (bx * bx + by * by);
					if (std::hypot(px - s * bx, py - s * by) <= bead)
						value -= 600.0;
				}
				mem->at(x, y) = float(value + noise(random));
			}
		return std::make_shared<SharedImage>(std::move(mem));
	}
}

int main(int argc, char** argv)
{
	const int frames = argc > 1 ? std::atoi(argv[1]) : 180;
	const int size = argc > 2 ? std::atoi(argv[2]) : 256;
	if (frames < 1 || size < 64)
	{
		std::fprintf(stderr, "usage: bench_grid_correction_memory [frames >= 1] [size >= 64]\n");
		return 2;
	}
	const auto context = Bench::createGlContext();
	if (!context)
		return 1;
	Log::g_globalLevel = Log::Warning;

	// The correction of one frame first: its peak is the working set (the working frame, the
	// images made from it, the transforms' buffers, the worker threads and the GL driver's share).
	struct Run
	{
		double framesMb = 0.0, peakMb = 0.0, seconds = 0.0;
		int status = 0;
		bool reset = false;
	};
	auto run = [&](int count) {
		SharedImageSet projections;
		projections.setModality(Data::Modality::Xray);
		for (int f = 0; f < count; ++f)
			projections.add(plateFrame(size, unsigned(f + 1)));
		Run r;
		r.framesMb = double(count) * size * size * sizeof(float) / (1024.0 * 1024.0);
		const long before = statusKb("VmRSS");
		r.reset = resetPeak();
		const auto start = std::chrono::steady_clock::now();
		{
			CT::GridBasedDistortionCorrection correction(projections);
			correction.compute();
			r.status = correction.status();
		}
		r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		r.peakMb = (statusKb("VmHWM") - before) / 1024.0;
		return r;
	};
	const Run one = run(1);
	const Run all = run(frames);
	if (!one.reset || !all.reset)
		std::printf("the kernel refused to reset the peak: the figures include what came before\n");
	const double workingMb = one.peakMb - one.framesMb;
	std::printf("one frame: peak above the start %.1f MB, so one working set is %.1f MB\n", one.peakMb, workingMb);
	std::printf("frames %d x %d^2 float: %.1f MB\n", frames, size, all.framesMb);
	std::printf("correction peak above the start: %.1f MB = %.2f x the frames; bound 4 x frames + one working set = %.1f MB: %s\n", all.peakMb,
		all.peakMb / all.framesMb, 4.0 * all.framesMb + workingMb, all.peakMb <= 4.0 * all.framesMb + workingMb ? "within" : "EXCEEDED");
	std::printf("time %.1f s (%.3f s per frame), status %d\n", all.seconds, all.seconds / frames, all.status);
	const int status = one.status != 0 ? one.status : all.status;
	return status == 0 ? 0 : 1;
}
