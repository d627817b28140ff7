#include "host/lib/ImageMathGlsl.h"

#include <vector>

namespace Kestrion::ImageMath
{
	namespace
	{
		const char* kComponents[] = {"x", "y", "z", "w"};

		std::string vecType(const char* base, int n)
		{
			if (n == 1)
				return std::string(base[0] == 'b' ? "bool" : "float");
			return std::string(base) + std::to_string(n);
		}

		// Component k of an operand of n components (a scalar stands for every component).
		std::string component(const char* name, int n, int k)
		{
			return n == 1 ? std::string(name) : std::string(name) + "." + kComponents[k];
		}

		// result f(A a, B b) { return R(a.x OP b.x, ...); } for operand sizes na, nb.
		std::string componentWise(const std::string& result, const std::string& function, const std::string& typeA, int na,
		                          const std::string& typeB, int nb, const std::string& op)
		{
			const int n = std::max(na, nb);
			std::string s = result + " " + function + "(" + typeA + " a, " + typeB + " b) { return " + result + "(";
			for (int k = 0; k < n; ++k)
			{
				if (k)
					s += ", ";
				s += component("a", na, k) + " " + op + " " + component("b", nb, k);
			}
			return s + "); }\n";
		}

		// Pairs of operand sizes: equal sizes, and a scalar against every vector size on either side.
		std::vector<std::pair<int, int>> operandShapes()
		{
			std::vector<std::pair<int, int>> shapes;
			for (int n = 1; n <= 4; ++n)
				shapes.push_back({n, n});
			for (int n = 2; n <= 4; ++n)
			{
				shapes.push_back({n, 1});
				shapes.push_back({1, n});
			}
			return shapes;
		}

		std::string buildPreamble()
		{
			std::string s = "// expression engine functions\n";
			const std::pair<const char*, const char*> relations[] = {
			    {"lessThan", "<"}, {"lessThanEqual", "<="}, {"greaterThan", ">"}, {"greaterThanEqual", ">="}, {"equal", "=="}, {"notEqual", "!="}};
			for (auto [na, nb] : operandShapes())
			{
				const int n = std::max(na, nb);
				for (auto [function, op] : relations)
					s += componentWise(vecType("bvec", n), function, vecType("vec", na), na, vecType("vec", nb), nb, op);
				s += componentWise(vecType("bvec", n), "equal", vecType("bvec", na), na, vecType("bvec", nb), nb, "==");
				s += componentWise(vecType("bvec", n), "notEqual", vecType("bvec", na), na, vecType("bvec", nb), nb, "!=");
				s += componentWise(vecType("bvec", n), "binaryAnd", vecType("bvec", na), na, vecType("bvec", nb), nb, "&&");
				// Per component: a zero divisor gives 0, anything else (NaN included) divides.
				const std::string t = vecType("vec", n);
				s += t + " divideIfNotZero(" + vecType("vec", na) + " a, " + vecType("vec", nb) + " b) { return " + t + "(";
				for (int k = 0; k < n; ++k)
				{
					const std::string bk = component("b", nb, k);
					s += (k ? ", " : "") + std::string("(") + bk + " != 0.0 ? " + component("a", na, k) + " / " + bk + " : 0.0)";
				}
				s += "); }\n";
			}
			for (int n = 1; n <= 4; ++n)
			{
				const std::string t = vecType("bvec", n);
				s += t + " not(" + t + " a) { return " + t + "(";
				for (int k = 0; k < n; ++k)
					s += (k ? ", " : "") + std::string("!") + component("a", n, k);
				s += "); }\n";
			}
			return s;
		}
	}

	const std::string& glslPreamble()
	{
		static const std::string preamble = buildPreamble();
		return preamble;
	}
}
