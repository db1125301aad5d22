/*
 * Runs the tool on the standard streams; its status becomes the exit code.
 */
#include <cstdio>

#include "query/query_tool.h"

int main(int argc, char** argv)
{
    return query::QUERY_Main(argc, argv, stdout, stderr);
}
